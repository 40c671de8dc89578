// JSON API calls with the server's refusal texts turned into errors the pages can show.

export class ApiError extends Error {
  constructor(status, message, data = null) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

const UNREACHABLE = 'Corvane ZERA is not reachable — is the app still running?';

export async function request(method, url, { json, body, timeout = 20000 } = {}) {
  const init = { method, cache: 'no-store', headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (body !== undefined) {
    init.body = body;
  }
  if (timeout) init.signal = AbortSignal.timeout(timeout);
  let response;
  try {
    response = await fetch(url, init);
  } catch (error) {
    const timedOut = error && (error.name === 'TimeoutError' || error.name === 'AbortError');
    throw new ApiError(0, timedOut ? 'The app took too long to answer — try again' : UNREACHABLE);
  }
  const type = response.headers.get('Content-Type') || '';
  if (!response.ok) {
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
    throw new ApiError(response.status, text, data);
  }
  if (response.status === 204) return null;
  if (type.includes('application/json')) return response.json();
  return response.text();
}

export const get = (url, options) => request('GET', url, options);
export const post = (url, json, options) => request('POST', url, { ...options, json: json === undefined ? {} : json });
export const postBody = (url, body, options) => request('POST', url, { ...options, body });

// The wait before the next poll: `everyMs`, doubled for each of the first three `doublings`
// and never more than eight seconds, so a page that lost the app asks less often.
export function pollDelay(everyMs, doublings) {
  return Math.min(8000, everyMs * 2 ** Math.min(Math.max(doublings, 0), 3));
}
