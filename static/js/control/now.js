// The track on air: its details, the status line, the incoming track, and the one-click
// corrections. A correction reports in one place, the status line, which the server sets;
// only a refusal shows beside the buttons.
import { post } from '../api.js';
import { $, fill, h } from '../dom.js';
import { onState } from './store.js';
import { act, clock, cover, isNoTrack, notice, offerUndo, releaseLine, setApplies, sourceBadge } from './ui.js';

const ROUTES = {
  interval: '/api/interval',
  reset: '/api/reset',
  remove: '/api/track/remove',
  restore: '/api/track/restore-previous',
  retry: '/api/recognition/retry',
  accept: '/api/incoming/accept',
  reject: '/api/incoming/reject',
};

// Whether each correction can change anything in this state; the others are disabled.
function applicable(state) {
  const track = state.track || {};
  const none = isNoTrack(track);
  const unidentified = track.source === 'unidentified';
  const incoming = Boolean(state.incoming);
  return {
    interval: !none || unidentified,
    reset: !unidentified,
    remove: !none || unidentified,
    restore: Boolean(state.previous_track),
    retry: true,
    overlay: !none || Boolean(state.overlay_hidden),
    manual: true,
    discogs: true,
    accept: incoming,
    reject: incoming,
  };
}

// Votes up to the number needed; past it, the track only waits out the switch delay (or the
// track on air's minimum time), so the card says how long that is instead of counting on.
export function incomingProgress({ votes, votes_required: required, switch_in_seconds: wait }) {
  if (!required) return '';
  if (votes < required) return `confirming ${votes}/${required}`;
  if (wait > 0) return `confirmed — switching in ${wait} s`;
  return 'confirmed — switching with the next sample';
}

function renderIncoming(incoming) {
  $('#incoming').hidden = !incoming;
  $('#now-card').classList.toggle('has-incoming', Boolean(incoming));
  if (!incoming) return;
  $('#incoming-title').textContent = incoming.title || '';
  $('#incoming-artist').textContent = incoming.artist || '';
  $('#incoming-votes').textContent = incomingProgress(incoming);
}

let lastArtKey = null;

function render(state) {
  const track = state.track || {};
  const none = isNoTrack(track);
  $('#status-line').textContent = state.status || '';
  // Only a track on air (ID — ID included) can be changing; with none, the title says what happens.
  const changing = Boolean(state.transitioning) && (!none || track.source === 'unidentified');
  $('#now-card').classList.toggle('transitioning', changing);
  $('#now-card').classList.toggle('no-track', none);

  const artKey = `${track.artwork || ''}|${none}`;
  if (artKey !== lastArtKey) {
    lastArtKey = artKey;
    fill($('#now-art'), cover(none ? null : track.artwork, 'cover'));
  }

  if (none && track.source !== 'unidentified') {
    $('#now-title').textContent = 'No track on air';
    $('#now-artist').textContent = state.listening ? 'Listening for the next track…' : 'Start listening to identify tracks';
  } else {
    $('#now-title').textContent = track.title || '';
    $('#now-artist').textContent = track.artist || '';
  }
  const since = none ? '' : clock(track.updated_at);
  const meta = [releaseLine(track), track.key ? `Key ${track.key}` : '', since ? `since ${since}` : ''].filter(Boolean);
  $('#now-meta').textContent = meta.join(' · ');

  fill($('#now-flags'),
    none && track.source !== 'unidentified' ? null : sourceBadge(track.source),
    state.overlay_hidden ? h('span', { class: 'badge hidden-flag', text: 'Hidden on overlay' }) : null,
    changing ? h('span', { class: 'badge transition-flag', text: 'Changing track' }) : null);

  const previous = state.previous_track;
  fill($('#previous'), previous
    ? [h('span', { class: 'muted', text: 'Previous ' }), h('span', { text: `${previous.artist} — ${previous.title}` })]
    : null);

  renderIncoming(state.incoming || null);
  const applies = applicable(state);
  for (const button of document.querySelectorAll('#now-card button[data-action]')) {
    setApplies(button, applies[button.dataset.action] !== false);
  }
  const toggle = $('#overlay-toggle');
  // The label is the button's first text; its key hint follows it.
  toggle.firstChild.nodeValue = state.overlay_hidden ? 'Show on overlay' : 'Hide on overlay';
  toggle.classList.toggle('on', Boolean(state.overlay_hidden));
}

export function setupNow({ showTab }) {
  const noticeEl = $('#now-notice');
  const form = $('#manual-form');
  const manualButton = $('[data-action="manual"]');
  let current = null;
  onState((state) => { current = state; render(state); });

  const openForm = (open) => {
    form.hidden = !open;
    manualButton.setAttribute('aria-expanded', String(open));
    if (open) {
      const track = current && current.track;
      const none = isNoTrack(track);
      form.artist.value = none ? '' : track.artist || '';
      form.title.value = none ? '' : track.title || '';
      form.artwork.value = none ? '' : track.artwork || '';
      form.artist.focus();
      form.artist.select();
    }
  };

  const undo = offerUndo($('#now-undo'), noticeEl);
  $('#now-card').addEventListener('click', async (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    const action = button.dataset.action;
    if (ROUTES[action]) {
      const done = await act(button, noticeEl, () => post(ROUTES[action]));
      if (done && action === 'remove') undo.offer();
      else if (done) undo.withdraw();
    } else if (action === 'overlay') {
      const hidden = current && current.overlay_hidden;
      act(button, noticeEl, () => post(hidden ? '/api/overlay/show' : '/api/overlay/hide'));
    } else if (action === 'manual') {
      openForm(form.hidden);
    } else if (action === 'discogs') {
      const track = current && current.track;
      const query = isNoTrack(track) ? '' : `${track.artist} ${track.title}`;
      document.dispatchEvent(new CustomEvent('discogs:target', { detail: { target: { kind: 'current' }, query } }));
      showTab('discogs');
    }
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const submit = form.querySelector('[type="submit"]');
    const done = await act(submit, noticeEl, () => post('/api/manual', {
      artist: form.artist.value, title: form.title.value, artwork: form.artwork.value,
    }));
    if (done) openForm(false);
  });
  form.querySelector('[data-cancel]').addEventListener('click', () => { openForm(false); notice(noticeEl, ''); });
  form.addEventListener('keydown', (event) => { if (event.key === 'Escape') openForm(false); });
}
