// Saved sets: rename, delete, export, and correcting or removing their tracks.
import { post } from '../api.js';
import { $, append, h } from '../dom.js';
import { trackEditor, trackRow } from './history.js';
import { onState } from './store.js';
import { exportPanel } from './tracklist-export.js';
import { act, confirmClick, day, notice, reconcile } from './ui.js';

export function setupSets({ showTab }) {
  const container = $('#sets-list');
  const noticeEl = $('#sets-notice');
  const open = new Set();
  let current = null;

  const renderTracks = (set, list) => {
    reconcile(list, set.tracks || [], (t) => t.id,
      (t) => JSON.stringify([t.artist, t.title, t.source, t.identified_at, t.discogs_release_id]),
      (track) => {
        const row = trackRow(track, {
          onEdit: () => {
            row.dataset.editing = '1';
            const close = () => { delete row.dataset.editing; row.dataset.sig = ''; render(current); };
            row.replaceChildren(trackEditor(track, (artist, title) =>
              post('/api/sets/track/update', { set_id: set.id, track_id: track.id, artist, title }), close));
          },
          onDiscogs: () => {
            document.dispatchEvent(new CustomEvent('discogs:target', {
              detail: {
                target: { kind: 'saved', set_id: set.id, track_id: track.id, label: `${track.artist} — ${track.title} (${set.name})` },
                query: `${track.artist} ${track.title}`,
              },
            }));
            showTab('discogs');
          },
          onDelete: (event) => act(event.currentTarget, noticeEl,
            () => post('/api/sets/track/delete', { set_id: set.id, track_id: track.id }), { ok: 'Track removed from the saved set' }),
        });
        return row;
      });
  };

  const renderSet = (set) => {
    const details = h('details', { class: 'set', open: open.has(set.id) });
    details.addEventListener('toggle', () => { if (details.open) open.add(set.id); else open.delete(set.id); });
    const name = h('span', { class: 'set-name', text: set.name });
    const count = (set.tracks || []).length;
    const summary = h('summary', {}, name,
      h('span', { class: 'muted', text: `${count} ${count === 1 ? 'track' : 'tracks'} · ${day(set.created_at)}` }));
    const renameForm = h('form', { class: 'inline-form', hidden: true, autocomplete: 'off' },
      h('input', { name: 'name', value: set.name, maxlength: 100, 'aria-label': 'Set name' }),
      h('button', { type: 'submit', class: 'primary', text: 'Rename' }),
      h('button', { type: 'button', text: 'Cancel', onclick: () => { renameForm.hidden = true; delete details.dataset.editing; } }));
    const localNotice = h('p', { class: 'notice', role: 'alert' });
    renameForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const done = await act(renameForm.querySelector('[type="submit"]'), localNotice,
        () => post('/api/sets/rename', { set_id: set.id, name: renameForm.name.value }));
      if (done) { delete details.dataset.editing; details.dataset.sig = ''; render(current); }
    });
    const deleteButton = h('button', { type: 'button', class: 'small danger', text: 'Delete set' });
    confirmClick(deleteButton, () => act(deleteButton, noticeEl, () => post('/api/sets/delete', { set_id: set.id }), { ok: 'Saved set deleted' }),
      'Click again to delete');
    const exporter = exportPanel({ key: `set-${set.id}`, endpoint: `/api/sets/${encodeURIComponent(set.id)}/tracklist`, tracks: () => set.tracks || [] });
    const exportToggle = h('button', { type: 'button', class: 'small', text: 'Tracklist…', 'aria-expanded': String(exporter.isOpen()) });
    exportToggle.addEventListener('click', () => exportToggle.setAttribute('aria-expanded', String(exporter.toggle())));
    const tools = h('div', { class: 'toolbar' },
      h('button', { type: 'button', class: 'small', text: 'Rename', onclick: () => {
        renameForm.hidden = false; details.dataset.editing = '1'; renameForm.name.focus();
      } }),
      h('a', { class: 'button small', href: `/api/sets/${encodeURIComponent(set.id)}/export.csv`, download: '', text: 'Export CSV' }),
      exportToggle,
      deleteButton);
    const list = h('ol', { class: 'list' });
    renderTracks(set, list);
    // append() skips the missing note; the DOM's own append would write "null".
    append(details, [summary, tools, renameForm, exporter.element, localNotice, list,
      count ? null : h('p', { class: 'empty', text: 'No tracks left in this set.' })]);
    return details;
  };

  const render = (state) => {
    current = state;
    const sets = state.saved_sets || [];
    reconcile(container, sets, (s) => s.id, (s) => JSON.stringify([s.name, s.updated_at, s.tracks]), renderSet);
    $('#sets-empty').hidden = sets.length > 0;
    $('#sets-count').textContent = sets.length ? String(sets.length) : '';
  };
  onState(render);
  notice(noticeEl, '');
}
