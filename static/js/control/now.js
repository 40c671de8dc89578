// The track on air: its details, the status line, and the one-click corrections.
import { post } from '../api.js';
import { $, fill, h } from '../dom.js';
import { onState } from './store.js';
import { act, clock, cover, isNoTrack, notice, releaseLine, sourceBadge } from './ui.js';

const ROUTES = {
  interval: ['/api/interval', 'Track finished'],
  reset: ['/api/reset', 'Saved as ID — ID'],
  remove: ['/api/track/remove', 'Wrong ID removed'],
  restore: ['/api/track/restore-previous', 'Previous track restored'],
  retry: ['/api/recognition/retry', 'Recognition refreshed'],
};

let lastArtKey = null;

function render(state) {
  const track = state.track || {};
  const none = isNoTrack(track);
  $('#status-line').textContent = state.status || '';
  $('#now-card').classList.toggle('transitioning', Boolean(state.transitioning));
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
    state.transitioning ? h('span', { class: 'badge transition-flag', text: 'Changing track' }) : null);

  const previous = state.previous_track;
  fill($('#previous'), previous
    ? [h('span', { class: 'muted', text: 'Previous ' }), h('span', { text: `${previous.artist} — ${previous.title}` })]
    : null);

  $('[data-action="restore"]').disabled = !previous;
  const toggle = $('#overlay-toggle');
  toggle.textContent = state.overlay_hidden ? 'Show on overlay' : 'Hide on overlay';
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

  $('#actions').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    const action = button.dataset.action;
    if (ROUTES[action]) {
      const [url, ok] = ROUTES[action];
      act(button, noticeEl, () => post(url), { ok });
    } else if (action === 'overlay') {
      const hidden = current && current.overlay_hidden;
      act(button, noticeEl, () => post(hidden ? '/api/overlay/show' : '/api/overlay/hide'),
        { ok: hidden ? 'Track visible on the overlay' : 'Track hidden on the overlay' });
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
    }), { ok: 'Track corrected' });
    if (done) openForm(false);
  });
  form.querySelector('[data-cancel]').addEventListener('click', () => { openForm(false); notice(noticeEl, ''); });
  form.addEventListener('keydown', (event) => { if (event.key === 'Escape') openForm(false); });
}
