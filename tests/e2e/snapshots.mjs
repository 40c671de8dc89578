// Hand-made state snapshots for drawing the pages in a chosen state.

export function baseSnapshot(overrides = {}) {
  return {
    app_version: process.env.CORVANE_VERSION ?? '',
    track: { artist: 'ID', title: 'ID', artwork: null, source: 'unknown', updated_at: '2025-01-01T20:00:00.000000+00:00' },
    previous_track: null,
    display: { layout: 'sleeve', accent: '#53d5fd', equalizer: true, interval_visual: 'cdj', cdj_glow: '#d73aff', theme: 'standard', show_dj_data: false },
    display_presets: [],
    dj_data: { bpm: null, key: '' },
    branding: { custom_interval_logo: false, saved_custom_interval_logo: false, interval_logo_url: '' },
    settings: { switch_delay_seconds: 10, minimum_display_seconds: 20 },
    recognition_provider: 'Shazam test connection',
    status: 'Waiting for audio',
    listening: false,
    transitioning: false,
    overlay_hidden: false,
    history: [],
    saved_sets: [],
    vinyl_library: [],
    twitch: { connected: false, authorizing: false, status: 'Not connected', channel: '', username: '', last_activity: '', auth_url: '', user_code: '' },
    discogs: { configured: true, connected: false, username: '', status: 'Not connected' },
    onboarding_complete: true,
    connections: { recognition: 'Ready', discogs: 'Optional', twitch: 'Optional', obs: 'Ready' },
    ...overrides,
  };
}

export const SAMPLE_TRACK = {
  artist: 'Nachtfalter',
  title: 'Schwarzlicht (Extended Mix)',
  artwork: null,
  source: 'discogs',
  updated_at: '2025-01-01T21:04:00.000000+00:00',
  discogs_release_id: 249504,
  discogs_label: 'Tresor',
  discogs_catno: 'TRESOR 312',
  discogs_year: 2019,
};

export function withTrack(track = SAMPLE_TRACK, overrides = {}) {
  return baseSnapshot({
    track,
    status: 'Track identified',
    listening: true,
    connections: { recognition: 'Listening', discogs: 'Optional', twitch: 'Optional', obs: 'Ready' },
    ...overrides,
  });
}

// A number that changes with the list's content, standing in for the server's revisions.
function revisionOf(list) {
  let hash = 0;
  for (const char of JSON.stringify(list)) hash = (Math.imul(hash, 31) + char.charCodeAt(0)) | 0;
  return hash >>> 0;
}

// The live view of a snapshot: the same without its lists, plus their revisions.
export function liveView(snapshot) {
  const { history, saved_sets: savedSets, vinyl_library: vinyl, ...live } = snapshot;
  return { ...live, revisions: { history: revisionOf(history), saved_sets: revisionOf(savedSets), vinyl_library: revisionOf(vinyl) } };
}

// The lists of a snapshot as the control page reads them: saved sets as summaries.
export function listsView(snapshot) {
  const summary = ({ tracks, ...set }) => ({ ...set, track_count: (tracks || []).length });
  const { revisions } = liveView(snapshot);
  return { history: snapshot.history, saved_sets: snapshot.saved_sets.map(summary), vinyl_library: snapshot.vinyl_library, revisions };
}

// Serves the given snapshot (a value or a function) instead of the server's on this page:
// in full, as the live view, as the lists and one saved set at a time.
export async function serveSnapshot(page, snapshot) {
  const current = () => (typeof snapshot === 'function' ? snapshot() : snapshot);
  const json = (route, value) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });
  await page.route('**/api/state', (route) => json(route, current()));
  await page.route('**/api/live', (route) => json(route, liveView(current())));
  await page.route('**/api/lists', (route) => json(route, listsView(current())));
  await page.route(/\/api\/sets\/\d+$/, (route) => {
    const id = Number(new URL(route.request().url()).pathname.split('/').pop());
    const set = current().saved_sets.find((s) => s.id === id);
    return set ? json(route, set) : route.fulfill({ status: 404, contentType: 'application/json', body: '{"message":"That saved set no longer exists"}' });
  });
}

export async function serveBands(page, bands, active = true) {
  await page.route('**/api/visualizer', (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ bands, active }) });
  });
}
