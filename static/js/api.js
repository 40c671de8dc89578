// JSON API calls with the server's refusal texts turned into errors the pages can show.

export class ApiError extends Error {
  constructor(status, message, data = null) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

const UNREACHABLE = 'Corvane ZERA is not reachable — is the app still running?';

async function send(method, url, { json, body, timeout = 20000, headers = {} } = {}) {
  const init = { method, cache: 'no-store', headers: { ...headers } };
  // Changes answer with the live view instead of the whole snapshot: the lists follow by
  // the revisions it carries, only when they moved.
  if (method !== 'GET') init.headers.Prefer = 'return=minimal';
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (body !== undefined) {
    init.body = body;
  }
  if (timeout) init.signal = AbortSignal.timeout(timeout);
  try {
    return await fetch(url, init);
  } catch (error) {
    const timedOut = error && (error.name === 'TimeoutError' || error.name === 'AbortError');
    throw new ApiError(0, timedOut ? 'The app took too long to answer — try again' : UNREACHABLE);
  }
}

async function refusal(response) {
  const type = response.headers.get('Content-Type') || '';
  let data = null;
  let text = '';
  if (type.includes('application/json')) {
    data = await response.json().catch(() => null);
    text = data && typeof data.message === 'string' ? data.message : '';
  } else {
    text = (await response.text().catch(() => '')).trim();
  }
  if (!text || response.status >= 500 && response.status !== 502 && response.status !== 503 && response.status !== 504) {
    text = text ? `Something went wrong (${response.status}): ${text}` : `Something went wrong (${response.status})`;
  }
  return new ApiError(response.status, text, data);
}

function content(response) {
  if (response.status === 204) return null;
  if ((response.headers.get('Content-Type') || '').includes('application/json')) return response.json();
  return response.text();
}

export async function request(method, url, options) {
  const response = await send(method, url, options);
  if (!response.ok) throw await refusal(response);
  return content(response);
}

// A GET that names the copy the page already holds by its ETag: { changed: false } when the
// server answers 304, else { changed: true, data, etag }. The browser's own cache is off for
// every call, so the condition is sent here.
export async function getIfChanged(url, etag, options = {}) {
  const response = await send('GET', url, { ...options, headers: etag ? { 'If-None-Match': etag } : {} });
  if (response.status === 304) return { changed: false, etag };
  if (!response.ok) throw await refusal(response);
  return { changed: true, data: await content(response), etag: response.headers.get('ETag') || '' };
}

export const get = (url, options) => request('GET', url, options);
export const post = (url, json, options) => request('POST', url, { ...options, json: json === undefined ? {} : json });
export const postBody = (url, body, options) => request('POST', url, { ...options, body });

// The wait before the next poll: `everyMs`, doubled for each of the first three `doublings`
// and never more than eight seconds, so a page that lost the app asks less often.
export function pollDelay(everyMs, doublings) {
  return Math.min(8000, everyMs * 2 ** Math.min(Math.max(doublings, 0), 3));
}
