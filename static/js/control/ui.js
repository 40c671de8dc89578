// Shared pieces of the control page: notices, busy buttons, confirmations, formatting.
import { post } from '../api.js';
import { h, safeUrl } from '../dom.js';
import { setState } from './store.js';

const noticeTimers = new WeakMap();

export function notice(el, text, kind = 'error') {
  if (!el) return;
  clearTimeout(noticeTimers.get(el));
  el.textContent = text || '';
  el.dataset.kind = text ? kind : '';
  if (text && kind === 'ok') noticeTimers.set(el, setTimeout(() => notice(el, ''), 6000));
}

// Runs one action for a button: busy while it runs, the answer's snapshot applied,
// the refusal text shown in the notice beside it. Each action reports in one place: an
// action the server announces in the status line passes no `ok`; `ok` is for those that
// leave the status line alone (display, disconnects, My music).
export async function act(button, noticeEl, run, { ok } = {}) {
  if (button && button.disabled) return undefined;
  if (button) { button.disabled = true; button.classList.add('busy'); }
  try {
    const result = await run();
    setState(result);
    notice(noticeEl, ok || '', 'ok');
    return result;
  } catch (error) {
    notice(noticeEl, error.message || String(error));
    return undefined;
  } finally {
    if (button) { button.disabled = button.dataset.applies === 'false'; button.classList.remove('busy'); }
  }
}

// Enables a button only while its action can change something (a busy one stays disabled
// until its action ends).
export function setApplies(button, applies) {
  button.dataset.applies = String(applies);
  if (!button.classList.contains('busy')) button.disabled = !applies;
}

const UNDO_MS = 10000;
const undoOffers = new Set();

// An "Undo" button for the last one-click removal, shown for a few seconds after it (the
// server keeps the removed track a little longer). `text`, when given, goes beside it.
export function offerUndo(bar, noticeEl) {
  const button = bar.matches('button') ? bar : bar.querySelector('button');
  let timer = 0;
  const offer = {
    offer(text) {
      for (const other of undoOffers) if (other !== offer) other.withdraw();
      const label = bar.querySelector(':scope > span');
      if (label) label.textContent = text || '';
      bar.hidden = false;
      clearTimeout(timer);
      timer = setTimeout(() => offer.withdraw(), UNDO_MS);
    },
    withdraw() { clearTimeout(timer); bar.hidden = true; },
    get open() { return !bar.hidden; },
    trigger() { if (!bar.hidden) button.click(); },
  };
  undoOffers.add(offer);
  button.addEventListener('click', async () => {
    const done = await act(button, noticeEl, () => post('/api/undo'));
    if (done) offer.withdraw();
  });
  return offer;
}

// The undo on offer, if any (the U shortcut).
export function undoOnOffer() {
  for (const offer of undoOffers) if (offer.open) return offer;
  return null;
}

// Destructive actions ask for a second click within a few seconds instead of a dialog.
export function confirmClick(button, run, question = 'Click again to confirm') {
  button.addEventListener('click', () => {
    if (button.dataset.armed) {
      clearTimeout(Number(button.dataset.armed));
      delete button.dataset.armed;
      button.textContent = button.dataset.label;
      run();
      return;
    }
    button.dataset.label = button.textContent;
    button.textContent = question;
    button.dataset.armed = String(setTimeout(() => {
      delete button.dataset.armed;
      button.textContent = button.dataset.label;
    }, 4000));
  });
}

export { isNoTrack, releaseLine } from '../track.js';

export const SOURCE_LABELS = {
  automatic: 'Recognised',
  vinyl: 'My vinyl',
  manual: 'Manual',
  twitch: 'Twitch',
  discogs: 'Discogs',
  unidentified: 'ID — ID',
  unknown: 'Waiting',
};

export function sourceBadge(source) {
  return h('span', { class: `badge src-${String(source || 'unknown').replace(/[^a-z]/g, '')}`, text: SOURCE_LABELS[source] || source || '' });
}

// One formatter each: building one per call costs more than the rest of drawing a row.
const CLOCK = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
const DAY = new Intl.DateTimeFormat([], { year: 'numeric', month: 'short', day: 'numeric' });

export function clock(iso) {
  if (!iso) return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return CLOCK.format(date);
}

export function day(iso) {
  const date = new Date(iso);
  if (!iso || Number.isNaN(date.getTime())) return '';
  return DAY.format(date);
}

// Cover image, or an accent placeholder when there is none or it fails to load.
export function cover(url, className = 'thumb') {
  const wrap = h('div', { class: `${className} placeholder` });
  const src = safeUrl(url, { allowRelative: true });
  if (src) {
    const img = h('img', { alt: '', loading: 'lazy', decoding: 'async', referrerPolicy: 'no-referrer' });
    img.addEventListener('load', () => wrap.classList.remove('placeholder'));
    img.addEventListener('error', () => img.remove());
    img.src = src;
    wrap.append(img);
  }
  return wrap;
}

// Keeps one node per key and rebuilds only the entries whose content changed; entries
// that are being edited (data-editing) are left alone. `update(node, item)`, when given,
// runs for every kept node, for what it draws beyond its signature.
export function reconcile(container, items, keyOf, signatureOf, render, update) {
  const existing = new Map();
  for (const node of container.children) existing.set(node.dataset.key, node);
  const ordered = [];
  for (const item of items) {
    const key = String(keyOf(item));
    const signature = signatureOf(item);
    let node = existing.get(key);
    if (!node || (node.dataset.sig !== signature && !node.dataset.editing)) {
      node = render(item);
      node.dataset.key = key;
      node.dataset.sig = signature;
    } else if (update) {
      update(node, item);
    }
    ordered.push(node);
  }
  const keep = new Set(ordered);
  for (const node of [...container.children]) if (!keep.has(node)) node.remove();
  ordered.forEach((node, index) => {
    if (container.children[index] !== node) container.insertBefore(node, container.children[index] || null);
  });
}

const PAGE = 50;

// A long list drawn a page at a time: the first page, then the next whenever the list's end
// scrolls into view or its button is pressed. Place `more` right after the list.
export function pagedList(list, { keyOf, signatureOf, render, update, page = PAGE }) {
  let items = [];
  let limit = page;
  const more = h('button', { type: 'button', class: 'more small', hidden: true });
  const draw = () => {
    reconcile(list, items.slice(0, limit), keyOf, signatureOf, render, update);
    const left = Math.max(0, items.length - limit);
    more.hidden = left === 0;
    if (left) more.textContent = `Show ${Math.min(page, left)} more (${left} not shown)`;
  };
  // Watching afresh after each page brings one more page while the end is still in view.
  const watcher = new IntersectionObserver((entries) => {
    if (entries.some((entry) => entry.isIntersecting)) grow();
  });
  const grow = () => {
    if (limit >= items.length) return;
    limit += page;
    draw();
    watcher.unobserve(more);
    watcher.observe(more);
  };
  more.addEventListener('click', grow);
  watcher.observe(more);
  return {
    more,
    show(next) { items = next; draw(); },
  };
}

// Runs `draw` at once while `panel` is shown, otherwise when it is next shown: a hidden tab
// costs nothing however often its data changes.
export function whenShown(panel, onTab) {
  let pending = null;
  onTab(() => {
    if (pending && !panel.hidden) {
      const run = pending;
      pending = null;
      run();
    }
  });
  return (draw) => {
    if (panel.hidden) pending = draw;
    else { pending = null; draw(); }
  };
}

export async function copyText(text, button) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = h('textarea', { value: text });
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  if (button) {
    const label = button.textContent;
    button.textContent = 'Copied';
    setTimeout(() => { button.textContent = label; }, 1500);
  }
}

export function overlayAddress() {
  return `http://127.0.0.1:${window.location.port || '80'}/overlay`;
}
