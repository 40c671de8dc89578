// Overlay page: polls the live view of the state and draws the track, the interval picture,
// the equalizer and tempo/key, cross-fading between views and keeping the last good frame when
// the app is away.
import { get, getIfChanged, pollDelay } from '../api.js';
import { fill, h, safeUrl } from '../dom.js';
import { isNoTrack, releaseLine } from '../track.js';
import { fitNames } from './fit.js';
import { cdjWheel, coverPlaceholder, vinylRecord } from './visuals.js';

const STATE_EVERY_MS = 1000;
const BARS_EVERY_MS = 100;
const IMAGE_WAIT_MS = 2500;
const FADE_MS = 800;
const HEX = /^#[0-9a-fA-F]{6}$/;

const stage = document.getElementById('stage');
const slots = [document.getElementById('slot-a'), document.getElementById('slot-b')];
let activeSlot = 1;
let shownSignature = null;
let presentToken = 0;
let lastState = null;

// --- helpers -------------------------------------------------------------------------------

function lighten(hex, amount) {
  const n = parseInt(hex.slice(1), 16);
  const mix = (c) => Math.round(c + (255 - c) * amount);
  const r = mix((n >> 16) & 255);
  const g = mix((n >> 8) & 255);
  const b = mix(n & 255);
  return `rgb(${r}, ${g}, ${b})`;
}

// The snapshot carries the colours; the stylesheet's own stand until it does.
function applyColours(display) {
  const root = document.documentElement.style;
  if (HEX.test(display.accent || '')) {
    root.setProperty('--accent', display.accent);
    root.setProperty('--accent-light', lighten(display.accent, 0.45));
  }
  if (HEX.test(display.cdj_glow || '')) root.setProperty('--glow', display.cdj_glow);
}

// --- views ---------------------------------------------------------------------------------

function viewOf(state) {
  const display = state.display || {};
  const branding = state.branding || {};
  const track = state.track || {};
  const none = isNoTrack(track);
  const logo = branding.custom_interval_logo ? safeUrl(branding.interval_logo_url, { allowRelative: true }) : '';
  const base = { layout: display.layout, equalizer: display.equalizer !== false, accent: display.accent, glow: display.cdj_glow };
  if (!none && !state.overlay_hidden) {
    return {
      ...base, mode: 'track', artist: track.artist || '', title: track.title || '',
      artwork: safeUrl(track.artwork), release: releaseLine(track),
    };
  }
  return {
    ...base, mode: none ? 'interval' : 'hidden', visual: logo ? 'logo' : display.interval_visual, logo,
    caption: !none || track.source === 'unidentified' ? 'ID — ID' : '',
  };
}

function bars() {
  return h('div', { class: 'eq', 'aria-hidden': 'true' }, Array.from({ length: 12 }, () => h('span')));
}

function djData() {
  return h('div', { class: 'dj' }, h('span', { class: 'chip bpm' }), h('span', { class: 'chip key' }));
}

function artwork(url) {
  const frame = h('div', { class: 'art' });
  if (url) {
    const img = h('img', { alt: '', decoding: 'async', referrerPolicy: 'no-referrer' });
    img.src = url;
    frame.append(img);
  } else {
    frame.append(coverPlaceholder());
  }
  return frame;
}

function buildTrack(view) {
  const text = h('div', { class: 'text' },
    h('div', { class: 'kicker' }, h('span', { class: 'live' }), h('span', { text: 'Now playing' })),
    h('div', { class: 'title', text: view.title }),
    h('div', { class: 'artist', text: view.artist }),
    view.release ? h('div', { class: 'release', text: view.release }) : null,
    h('div', { class: 'footer' }, view.equalizer ? bars() : null, djData()));
  const incoming = h('div', { class: 'incoming' }, h('span', { class: 'spinner' }), h('span', { text: 'Next track incoming' }));
  if (view.layout === 'text') {
    return h('div', { class: 'card layout-text' }, h('div', { class: 'accent-bar' }), text, incoming);
  }
  if (view.layout === 'artwork') {
    return h('div', { class: 'card layout-artwork' }, artwork(view.artwork), text, incoming);
  }
  const sleeve = h('div', { class: 'sleeve' }, h('div', { class: 'record' }, vinylRecord()), artwork(view.artwork));
  return h('div', { class: 'card layout-sleeve' }, sleeve, text, incoming);
}

function buildInterval(view) {
  let picture;
  if (view.visual === 'logo') {
    picture = h('div', { class: 'logo' }, h('img', { src: view.logo, alt: '' }));
  } else {
    picture = view.visual === 'cdj' ? cdjWheel() : vinylRecord();
  }
  return h('div', { class: `interval visual-${view.visual}` },
    h('div', { class: 'halo' }),
    h('div', { class: 'picture-wrap' }, picture),
    view.caption ? h('div', { class: 'caption', text: view.caption }) : null,
    h('div', { class: 'footer' }, view.equalizer ? bars() : null, djData()));
}

// Waits for the pictures (bounded), swapping broken covers for the placeholder, so that a new
// view never appears with a half-loaded or stale image.
async function settleImages(node) {
  const images = [...node.querySelectorAll('img')];
  await Promise.all(images.map(async (img) => {
    try {
      await Promise.race([img.decode(), new Promise((_, reject) => setTimeout(reject, IMAGE_WAIT_MS))]);
    } catch {
      if (img.closest('.art')) img.replaceWith(coverPlaceholder());
      else if (img.closest('.logo')) img.closest('.logo').replaceWith(vinylRecord());
    }
  }));
}

async function present(view, signature) {
  const token = ++presentToken;
  const node = view.mode === 'track' ? buildTrack(view) : buildInterval(view);
  await settleImages(node);
  if (token !== presentToken) return;
  const incoming = slots[1 - activeSlot];
  const outgoing = slots[activeSlot];
  fill(incoming, node);
  fitNames(incoming);
  paintBars();
  incoming.dataset.mode = view.mode;
  incoming.dataset.layout = view.layout;
  // Start the fade on the next frame so the new content has been laid out first.
  requestAnimationFrame(() => {
    incoming.classList.add('shown');
    outgoing.classList.remove('shown');
  });
  activeSlot = 1 - activeSlot;
  shownSignature = signature;
  stage.dataset.mode = view.mode;
  stage.dataset.layout = view.layout;
  stage.dataset.visual = view.visual || '';
  // Empty the old slot once it has faded, unless a newer change has filled it again since.
  const faded = outgoing.firstElementChild;
  setTimeout(() => {
    if (!outgoing.classList.contains('shown') && outgoing.firstElementChild === faded) outgoing.replaceChildren();
  }, FADE_MS + 100);
  updateLive(lastState);
}

// Tempo, key and the transition flag change in place, without a cross-fade.
function updateLive(state) {
  if (!state) return;
  const display = state.display || {};
  const dj = state.dj_data || {};
  stage.classList.toggle('transitioning', Boolean(state.transitioning));
  const show = Boolean(display.show_dj_data);
  for (const box of stage.querySelectorAll('.dj')) {
    const bpm = dj.bpm ? `${dj.bpm} BPM` : '';
    const key = dj.key ? String(dj.key) : '';
    const bpmChip = box.querySelector('.bpm');
    const keyChip = box.querySelector('.key');
    if (bpmChip.textContent !== bpm) bpmChip.textContent = bpm;
    if (keyChip.textContent !== key) keyChip.textContent = key;
    bpmChip.hidden = !bpm;
    keyChip.hidden = !key;
    box.hidden = !show || (!bpm && !key);
  }
}

function render(state) {
  lastState = state;
  applyColours(state.display || {});
  const view = viewOf(state);
  const signature = JSON.stringify(view);
  if (signature !== shownSignature) present(view, signature);
  else updateLive(state);
}

// --- polling -------------------------------------------------------------------------------

let failures = 0;
let stateTag = '';
// The live view: the snapshot without the long lists, which the overlay never shows. An
// older program without it is read through the full snapshot.
let stateUrl = '/api/live';

async function readState() {
  try {
    return await getIfChanged(stateUrl, stateTag, { timeout: 4000 });
  } catch (error) {
    if (error.status !== 404 || stateUrl === '/api/state') throw error;
    stateUrl = '/api/state';
    stateTag = '';
    return getIfChanged(stateUrl, stateTag, { timeout: 4000 });
  }
}

async function pollState() {
  try {
    const answer = await readState();
    if (answer.changed) {
      const state = answer.data;
      if (!state || typeof state !== 'object' || !state.track) throw new Error('not a snapshot');
      stateTag = answer.etag;
      render(state);
    }
    failures = 0;
    stage.classList.remove('offline');
  } catch {
    failures++;
    // The last good frame stays; only a long outage dims the equalizer.
    if (failures > 2) stage.classList.add('offline');
  }
  // The first miss keeps the usual pace; later ones back off.
  setTimeout(pollState, pollDelay(STATE_EVERY_MS, failures - 1));
}

const targets = new Array(12).fill(0);
const levels = new Array(12).fill(0);

async function pollBars() {
  const wanted = lastState && (lastState.display || {}).equalizer !== false && !failures;
  if (wanted) {
    try {
      const reading = await get('/api/visualizer', { timeout: 1500 });
      const values = reading.active && Array.isArray(reading.bands) ? reading.bands : [];
      for (let i = 0; i < 12; i++) targets[i] = Math.max(0, Math.min(1, Number(values[i]) || 0));
    } catch {
      targets.fill(0);
    }
  } else {
    targets.fill(0);
  }
  setTimeout(pollBars, wanted ? BARS_EVERY_MS : 500);
}

function paintBars() {
  const quiet = levels.every((level) => level < 0.03);
  for (const eq of stage.querySelectorAll('.eq')) {
    eq.classList.toggle('quiet', quiet);
    const spans = eq.children;
    for (let i = 0; i < spans.length; i++) spans[i].style.transform = `scaleY(${(0.08 + 0.92 * levels[i]).toFixed(3)})`;
  }
}

// Bars rise quickly and fall slowly, like a hardware meter.
function animateBars() {
  let changed = false;
  for (let i = 0; i < 12; i++) {
    const target = targets[i];
    const next = target > levels[i] ? levels[i] + (target - levels[i]) * 0.45 : levels[i] + (target - levels[i]) * 0.12;
    if (Math.abs(next - levels[i]) > 0.001) changed = true;
    levels[i] = next;
  }
  if (changed) paintBars();
  requestAnimationFrame(animateBars);
}

// A resized source (OBS scaling the page) or late fonts change where the names break.
const refit = () => { const slot = slots[activeSlot]; if (slot) fitNames(slot); };
window.addEventListener('resize', refit);
if (document.fonts) document.fonts.ready.then(refit);

pollState();
pollBars();
requestAnimationFrame(animateBars);
