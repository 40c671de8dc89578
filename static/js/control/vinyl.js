// My vinyl: the tracks applied from Discogs, with removal.
import { post } from '../api.js';
import { $, h } from '../dom.js';
import { onState } from './store.js';
import { act, cover, day, reconcile, releaseLine } from './ui.js';

export function setupVinyl() {
  const list = $('#vinyl-list');
  const noticeEl = $('#vinyl-notice');
  onState((state) => {
    const entries = state.vinyl_library || [];
    reconcile(list, entries, (e) => `${e.discogs_release_id}|${e.artist}|${e.title}`,
      (e) => JSON.stringify([e.artwork, e.last_used_at, releaseLine(e)]),
      (entry) => h('li', { class: 'vinyl-row' },
        cover(entry.artwork, 'thumb'),
        h('div', { class: 'what' },
          h('span', { class: 'title', text: entry.title || '' }),
          h('span', { class: 'artist', text: entry.artist || '' }),
          h('span', { class: 'meta', text: [releaseLine(entry), entry.last_used_at ? `used ${day(entry.last_used_at)}` : ''].filter(Boolean).join(' · ') })),
        h('button', {
          type: 'button', class: 'small danger-text', text: 'Delete',
          onclick: (event) => act(event.currentTarget, noticeEl, () => post('/api/vinyl-library/delete', {
            release_id: entry.discogs_release_id, artist: entry.artist, title: entry.title,
          }), { ok: 'Removed from My vinyl' }),
        })));
    $('#vinyl-empty').hidden = entries.length > 0;
    $('#vinyl-count').textContent = entries.length ? String(entries.length) : '';
  });
}
