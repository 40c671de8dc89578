// The last state snapshot, its subscribers, and the polling that keeps it fresh.
//
// Every second the page reads the live view (the snapshot without its three long lists,
// plus a revision number per list) and fetches the lists only at start and when a revision
// moved, so a year of history, sets and vinyl costs nothing while it stays put. The lists
// come with each saved set as its summary (`track_count` for `tracks`): a set's tracks are
// fetched when it opens. Subscribers learn which lists changed and redraw those alone.
import { getIfChanged, pollDelay } from '../api.js';

export const LISTS = ['history', 'saved_sets', 'vinyl_library'];
const ALL_LISTS = new Set(LISTS);
const NO_LISTS = new Set();

let snapshot = null;
const subscribers = new Set();
const linkWatchers = new Set();
let timer = null;
let failures = 0;
let liveTag = '';
let listsTag = '';
// The revisions of the lists this page holds; null until a full snapshot arrived.
let heldRevisions = null;
// An older program without the live view: the page reads the full snapshot every time.
let liveMissing = false;
// An older program without the lists route: the page reads the full snapshot for them.
let listsMissing = false;
// False until the first full snapshot: the track may show before the lists arrive.
let listsLoaded = false;

export function currentState() { return snapshot; }

// fn(state, changedLists): state always carries the newest lists the page holds;
// changedLists is the Set of list names that differ from the previous call.
export function onState(fn) {
  subscribers.add(fn);
  if (snapshot) fn(snapshot, listsLoaded ? ALL_LISTS : NO_LISTS);
}

export function onLink(fn) { linkWatchers.add(fn); }

const hasLists = (next) => next && typeof next === 'object' && LISTS.every((name) => Array.isArray(next[name]));
const isFull = (next) => hasLists(next) && next.track;
const isLive = (next) => next && typeof next === 'object' && next.track && next.revisions && typeof next.revisions === 'object';

function publish(next, changed) {
  snapshot = next;
  for (const fn of subscribers) {
    try { fn(snapshot, changed); } catch (error) { console.error(error); }
  }
}

// What only the live view carries (the incoming track): a full snapshot keeps the last value.
const LIVE_ONLY = ['incoming'];

function applyFull(full, changed) {
  listsLoaded = true;
  for (const key of LIVE_ONLY) if (!(key in full) && snapshot && key in snapshot) full[key] = snapshot[key];
  publish(full, changed);
}

// The lists, on top of the live view they came with.
function applyLists(lists, changed, live) {
  const next = { ...live };
  delete next.revisions;
  for (const name of LISTS) next[name] = lists[name];
  listsLoaded = true;
  publish(next, changed);
}

function applyLive(live) {
  const next = { ...live };
  delete next.revisions;
  for (const name of LISTS) next[name] = snapshot ? snapshot[name] : [];
  publish(next, NO_LISTS);
}

// Accepts a full snapshot (the answer of most actions) or a live view; answers of other
// shapes are ignored. An action's lists are taken as they come; whether they are the newest
// is settled by the next poll, which compares revisions.
export function setState(next) {
  if (isFull(next)) {
    // The lists held are no longer the ones of the last fetch.
    listsTag = '';
    applyFull(next, ALL_LISTS);
  } else if (isLive(next) && snapshot) {
    applyLive(next);
    // The action changed a list: fetch it now rather than at the next poll.
    if (!sameRevisions(next.revisions, heldRevisions)) refresh();
  }
}

const sameRevisions = (a, b) => Boolean(a && b) && LISTS.every((name) => a[name] === b[name]);

async function fetchFull(changed) {
  const answer = await getIfChanged('/api/state', listsTag, { timeout: 15000 });
  if (!answer.changed) return false;
  if (!isFull(answer.data)) return false;
  listsTag = answer.etag;
  applyFull(answer.data, changed);
  return true;
}

async function fetchLists(changed, live) {
  if (listsMissing) return fetchFull(changed);
  let answer;
  try {
    answer = await getIfChanged('/api/lists', listsTag, { timeout: 15000 });
  } catch (error) {
    if (error.status === 404) { listsMissing = true; listsTag = ''; return fetchFull(changed); }
    throw error;
  }
  if (!answer.changed || !hasLists(answer.data)) return false;
  listsTag = answer.etag;
  applyLists(answer.data, changed, live);
  return true;
}

async function poll() {
  if (liveMissing) {
    await fetchFull(ALL_LISTS);
    return;
  }
  let answer;
  try {
    answer = await getIfChanged('/api/live', liveTag, { timeout: 5000 });
  } catch (error) {
    if (error.status === 404) { liveMissing = true; await fetchFull(ALL_LISTS); return; }
    throw error;
  }
  if (!answer.changed) return;
  const live = answer.data;
  if (!isLive(live)) return;
  // The tag is kept only once this view has been taken in whole, lists included, so a
  // full fetch that failed is tried again on the next poll.
  if (sameRevisions(live.revisions, heldRevisions) && listsLoaded) {
    applyLive(live);
    liveTag = answer.etag;
    return;
  }
  // At start the track shows at once; the lists follow.
  const first = !snapshot;
  if (first) applyLive(live);
  // The lists are at least as new as this live view: they carry these revisions or later
  // ones, which the next poll notices.
  const changed = heldRevisions ? new Set(LISTS.filter((name) => live.revisions[name] !== heldRevisions[name])) : ALL_LISTS;
  if (!(await fetchLists(changed, live)) && !first) applyLive(live);
  heldRevisions = { ...live.revisions };
  liveTag = answer.etag;
}

async function refreshOnce() {
  try {
    await poll();
    if (failures) for (const fn of linkWatchers) fn(true);
    failures = 0;
    return true;
  } catch {
    failures++;
    for (const fn of linkWatchers) fn(false);
    return false;
  }
}

let refreshing = null;

// One poll at a time: a caller during a poll shares it (the next tick sees what it missed).
export function refresh() {
  if (!refreshing) refreshing = refreshOnce().finally(() => { refreshing = null; });
  return refreshing;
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
