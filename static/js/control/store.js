// The last state snapshot, its subscribers, and the polling that keeps it fresh.
import { get, pollDelay } from '../api.js';

let snapshot = null;
const subscribers = new Set();
const linkWatchers = new Set();
let timer = null;
let failures = 0;

export function currentState() { return snapshot; }

export function onState(fn) {
  subscribers.add(fn);
  if (snapshot) fn(snapshot);
}

export function onLink(fn) { linkWatchers.add(fn); }

// Accepts any answer that is a snapshot; answers of other shapes are ignored.
export function setState(next) {
  if (!next || typeof next !== 'object' || !next.track || !Array.isArray(next.history)) return;
  snapshot = next;
  for (const fn of subscribers) {
    try { fn(snapshot); } catch (error) { console.error(error); }
  }
}

export async function refresh() {
  try {
    setState(await get('/api/state', { timeout: 5000 }));
    if (failures) for (const fn of linkWatchers) fn(true);
    failures = 0;
    return true;
  } catch {
    failures++;
    for (const fn of linkWatchers) fn(false);
    return false;
  }
}

// Every second while the server answers; slower while it does not, up to every 8 seconds.
export function startPolling(everyMs = 1000) {
  const tick = async () => {
    await refresh();
    timer = setTimeout(tick, pollDelay(everyMs, failures));
  };
  if (!timer) tick();
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refresh(); });
}
