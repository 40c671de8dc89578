// Current-set history: inline correction, removal, clearing, saving as a set, export.
import { post } from '../api.js';
import { $, h } from '../dom.js';
import { onState } from './store.js';
import { exportPanel } from './tracklist-export.js';
import { act, clock, confirmClick, notice, offerUndo, pagedList, releaseLine, sourceBadge, whenShown } from './ui.js';

// Inline artist/title editor shared by history rows and saved tracks.
export function trackEditor(record, save, close) {
  const form = h('form', { class: 'row-edit', autocomplete: 'off' },
    h('input', { name: 'artist', value: record.artist || '', 'aria-label': 'Artist', placeholder: 'Artist' }),
    h('input', { name: 'title', value: record.title || '', 'aria-label': 'Track title', placeholder: 'Track title' }),
    h('button', { type: 'submit', class: 'primary', text: 'Save' }),
    h('button', { type: 'button', text: 'Cancel', onclick: close }),
    h('p', { class: 'notice', role: 'alert' }));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const done = await act(form.querySelector('[type="submit"]'), form.querySelector('.notice'),
      () => save(form.artist.value, form.title.value));
    if (done) close();
  });
  form.addEventListener('keydown', (event) => { if (event.key === 'Escape') close(); });
  setTimeout(() => form.artist.focus(), 0);
  return form;
}

export function trackRow(record, { onEdit, onDiscogs, onDelete, current = false }) {
  const meta = releaseLine(record);
  return h('li', { class: `track-row${current ? ' current' : ''}` },
    h('time', { class: 'when', text: clock(record.identified_at || record.updated_at) }),
    h('div', { class: 'what' },
      h('span', { class: 'title', text: record.title || '' }),
      h('span', { class: 'artist', text: record.artist || '' }),
      meta ? h('span', { class: 'meta', text: meta }) : null),
    sourceBadge(record.source),
    h('div', { class: 'row-actions' },
      h('button', { type: 'button', class: 'small', text: 'Edit', onclick: onEdit }),
      h('button', { type: 'button', class: 'small', text: 'Discogs', title: 'Apply a Discogs release to this track', onclick: onDiscogs }),
      h('button', { type: 'button', class: 'small danger-text', text: 'Delete', onclick: onDelete })));
}

export function setupHistory({ showTab, onTab }) {
  const list = $('#history-list');
  const noticeEl = $('#history-notice');
  const undo = offerUndo($('#history-undo'), noticeEl);
  let current = null;
  let currentUpdated = null;

  const edit = (entry, row) => {
    row.dataset.editing = '1';
    const close = () => { delete row.dataset.editing; row.dataset.sig = ''; draw(); };
    row.replaceChildren(trackEditor(entry,
      (artist, title) => post('/api/history/update', { id: entry.id, artist, title }), close));
  };

  const exporter = exportPanel({ key: 'history', endpoint: '/api/history/tracklist', tracks: () => (current && current.history) || [] });
  const exportToggle = $('#history-export-toggle');
  $('#history-export').append(exporter.element);
  exportToggle.setAttribute('aria-expanded', String(exporter.isOpen()));
  exportToggle.addEventListener('click', () => exportToggle.setAttribute('aria-expanded', String(exporter.toggle())));
  let exported = '';

  const rows = pagedList(list, {
    keyOf: (e) => e.id,
    signatureOf: (e) => JSON.stringify([e.artist, e.title, e.source, e.identified_at, releaseLine(e), e.updated_at === currentUpdated]),
    render: (entry) => {
      const row = trackRow(entry, {
        current: entry.updated_at === currentUpdated,
        onEdit: () => edit(entry, row),
        onDiscogs: () => {
          document.dispatchEvent(new CustomEvent('discogs:target', {
            detail: { target: { kind: 'history', history_id: entry.id, label: `${entry.artist} — ${entry.title}` }, query: `${entry.artist} ${entry.title}` },
          }));
          showTab('discogs');
        },
        // One click, with an undo for a few seconds instead of a question first.
        onDelete: async (event) => {
          const done = await act(event.currentTarget, noticeEl, () => post('/api/history/delete', { id: entry.id }));
          if (done) undo.offer(`Removed “${entry.artist} — ${entry.title}”`);
        },
      });
      return row;
    },
  });
  list.after(rows.more);
  const draw = () => rows.show((current && current.history) || []);
  const drawSoon = whenShown($('#tab-history'), onTab);

  // Drawn when the history changed or another track went on air (its row is marked).
  onState((state, changed) => {
    current = state;
    const onAir = state.track && state.track.updated_at;
    const listChanged = changed.has('history');
    if (!listChanged && onAir === currentUpdated) return;
    currentUpdated = onAir;
    const history = state.history || [];
    if (listChanged) {
      const listed = JSON.stringify(history.map((e) => [e.id, e.artist, e.title, e.started_at, e.identified_at]));
      if (listed !== exported) { exported = listed; exporter.refresh(); }
      $('#history-empty').hidden = history.length > 0;
      $('#history-count').textContent = history.length ? String(history.length) : '';
    }
    drawSoon(draw);
  });

  const saveForm = $('#save-set-form');
  saveForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const done = await act(saveForm.querySelector('button'), noticeEl,
      () => post('/api/sets/save', { name: saveForm.name.value }));
    if (done) {
      notice(noticeEl, done.status || 'Set saved', 'ok');
      saveForm.reset();
    }
  });

  confirmClick($('#clear-history'), () => act($('#clear-history'), noticeEl, () => post('/api/history/clear')),
    'Click again to clear');
}
