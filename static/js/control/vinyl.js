// My vinyl: the tracks applied from Discogs, with removal.
import { post } from '../api.js';
import { $, h } from '../dom.js';
import { onState } from './store.js';
import { act, cover, day, pagedList, releaseLine, whenShown } from './ui.js';

export function setupVinyl({ onTab }) {
  const list = $('#vinyl-list');
  const noticeEl = $('#vinyl-notice');
  const rows = pagedList(list, {
    keyOf: (e) => `${e.discogs_release_id}|${e.artist}|${e.title}`,
    signatureOf: (e) => JSON.stringify([e.artwork, e.last_used_at, releaseLine(e)]),
    render: (entry) => h('li', { class: 'vinyl-row' },
      cover(entry.artwork, 'thumb'),
      h('div', { class: 'what' },
        h('span', { class: 'title', text: entry.title || '' }),
        h('span', { class: 'artist', text: entry.artist || '' }),
        h('span', { class: 'meta', text: [releaseLine(entry), entry.last_used_at ? `used ${day(entry.last_used_at)}` : ''].filter(Boolean).join(' · ') })),
      h('button', {
        type: 'button', class: 'small danger-text', text: 'Delete',
        onclick: (event) => act(event.currentTarget, noticeEl, () => post('/api/vinyl-library/delete', {
          release_id: entry.discogs_release_id, artist: entry.artist, title: entry.title,
        })),
      })),
  });
  list.after(rows.more);
  const drawSoon = whenShown($('#tab-vinyl'), onTab);
  onState((state, changed) => {
    if (!changed.has('vinyl_library')) return;
    const entries = state.vinyl_library || [];
    $('#vinyl-empty').hidden = entries.length > 0;
    $('#vinyl-count').textContent = entries.length ? String(entries.length) : '';
    drawSoon(() => rows.show(entries));
  });
}
