// Saved sets: rename, delete, export, and correcting or removing their tracks.
// A collapsed set is only its summary line; its tools and tracks are drawn when it opens.
// The lists bring each set as a summary (`track_count`); an open set's tracks are fetched
// then, and again (conditionally) whenever the saved sets change.
import { getIfChanged, post } from '../api.js';
import { $, append, h } from '../dom.js';
import { trackEditor, trackRow } from './history.js';
import { onState } from './store.js';
import { exportPanel } from './tracklist-export.js';
import { act, confirmClick, day, notice, pagedList, whenShown } from './ui.js';

export function setupSets({ showTab, onTab }) {
  const container = $('#sets-list');
  const noticeEl = $('#sets-notice');
  const open = new Set();
  let sets = [];
  // The newest copy of each set, for handlers of nodes drawn from an older one.
  const latest = new Map();
  const setById = (id) => latest.get(id) || { id, name: '', tracks: [] };
  // Each opened set's tracks as last fetched, with the tag to ask whether they changed.
  const fetched = new Map();
  const tracksOf = (id) => {
    const set = latest.get(id);
    if (set && Array.isArray(set.tracks)) return set.tracks;
    return fetched.get(id)?.set.tracks || [];
  };
  const trackCount = (set) => (Array.isArray(set.tracks) ? set.tracks.length : Number(set.track_count) || 0);
  // The set with its tracks: as the lists brought it, or fetched (null when that failed).
  const loadSet = async (id) => {
    const set = latest.get(id);
    if (set && Array.isArray(set.tracks)) return set;
    const held = fetched.get(id);
    try {
      const answer = await getIfChanged(`/api/sets/${encodeURIComponent(id)}`, held?.etag || '');
      if (!answer.changed) return held.set;
      fetched.set(id, { etag: answer.etag, set: answer.data });
      return answer.data;
    } catch (error) {
      if (error.status !== 404) notice(noticeEl, error.message);
      return null;
    }
  };

  const trackList = (setId) => {
    const list = h('ol', { class: 'list' });
    const rows = pagedList(list, {
      keyOf: (t) => t.id,
      signatureOf: (t) => JSON.stringify([t.artist, t.title, t.source, t.identified_at, t.discogs_release_id]),
      render: (track) => {
        const row = trackRow(track, {
          onEdit: () => {
            row.dataset.editing = '1';
            const close = () => { delete row.dataset.editing; row.dataset.sig = ''; rows.show(tracksOf(setId)); };
            row.replaceChildren(trackEditor(track, (artist, title) =>
              post('/api/sets/track/update', { set_id: setId, track_id: track.id, artist, title }), close));
          },
          onDiscogs: () => {
            const set = setById(setId);
            document.dispatchEvent(new CustomEvent('discogs:target', {
              detail: {
                target: { kind: 'saved', set_id: setId, track_id: track.id, label: `${track.artist} — ${track.title} (${set.name})` },
                query: `${track.artist} ${track.title}`,
              },
            }));
            showTab('discogs');
          },
          onDelete: (event) => act(event.currentTarget, noticeEl,
            () => post('/api/sets/track/delete', { set_id: setId, track_id: track.id })),
        });
        return row;
      },
    });
    return { list, rows };
  };

  // Tools, export panel and tracks of an open set.
  const setBody = (details, set) => {
    const renameForm = h('form', { class: 'inline-form', hidden: true, autocomplete: 'off' },
      h('input', { name: 'name', value: set.name, maxlength: 100, 'aria-label': 'Set name' }),
      h('button', { type: 'submit', class: 'primary', text: 'Rename' }),
      h('button', { type: 'button', text: 'Cancel', onclick: () => { renameForm.hidden = true; delete details.dataset.editing; } }));
    const localNotice = h('p', { class: 'notice', role: 'alert' });
    renameForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const done = await act(renameForm.querySelector('[type="submit"]'), localNotice,
        () => post('/api/sets/rename', { set_id: set.id, name: renameForm.name.value }));
      if (done) { delete details.dataset.editing; details.dataset.sig = ''; draw(); }
    });
    const deleteButton = h('button', { type: 'button', class: 'small danger', text: 'Delete set' });
    confirmClick(deleteButton, () => act(deleteButton, noticeEl, () => post('/api/sets/delete', { set_id: set.id })),
      'Click again to delete');
    const exporter = exportPanel({ key: `set-${set.id}`, endpoint: `/api/sets/${encodeURIComponent(set.id)}/tracklist`, tracks: () => tracksOf(set.id) });
    const exportToggle = h('button', { type: 'button', class: 'small', text: 'Tracklist…', 'aria-expanded': String(exporter.isOpen()) });
    exportToggle.addEventListener('click', () => exportToggle.setAttribute('aria-expanded', String(exporter.toggle())));
    const tools = h('div', { class: 'toolbar' },
      h('button', { type: 'button', class: 'small', text: 'Rename', onclick: () => {
        renameForm.hidden = false; details.dataset.editing = '1'; renameForm.name.focus();
      } }),
      h('a', { class: 'button small', href: `/api/sets/${encodeURIComponent(set.id)}/export.csv`, download: '', text: 'Export CSV' }),
      exportToggle,
      deleteButton);
    const { list, rows } = trackList(set.id);
    const empty = h('p', { class: 'empty', text: 'No tracks left in this set.', hidden: true });
    const body = h('div', { class: 'set-body' }, tools, renameForm, exporter.element, localNotice, list, rows.more, empty);
    let shownUpdate = null;
    const show = (full) => {
      if (!full || !body.isConnected) return;
      rows.show(full.tracks || []);
      empty.hidden = (full.tracks || []).length > 0;
      if (shownUpdate !== null && full.updated_at !== shownUpdate) exporter.refresh();
      shownUpdate = full.updated_at;
    };
    // Brings the tracks up to the set's newest copy; the export preview follows its changes.
    // Answers that arrive out of order are dropped: only the last request draws.
    let asked = 0;
    const update = () => {
      const ticket = ++asked;
      loadSet(set.id).then((full) => { if (ticket === asked) show(full); });
    };
    return { body, update };
  };

  const bodies = new WeakMap();
  const openBody = (details, set) => {
    if (bodies.has(details)) return;
    const body = setBody(details, set);
    bodies.set(details, body);
    details.append(body.body);
    body.update();
  };
  const closeBody = (details) => {
    const body = bodies.get(details);
    if (!body) return;
    body.body.remove();
    bodies.delete(details);
  };

  const renderSet = (set) => {
    const details = h('details', { class: 'set', open: open.has(set.id) });
    details.addEventListener('toggle', () => {
      if (details.open) { open.add(set.id); openBody(details, setById(set.id)); } else { open.delete(set.id); closeBody(details); }
    });
    const count = trackCount(set);
    append(details, [h('summary', {}, h('span', { class: 'set-name', text: set.name }),
      h('span', { class: 'muted', text: `${count} ${count === 1 ? 'track' : 'tracks'} · ${day(set.created_at)}` }))]);
    if (details.open) openBody(details, set);
    return details;
  };

  const setList = pagedList(container, {
    keyOf: (s) => s.id,
    // What the summary line shows; an open set's tracks are brought up to date in place.
    signatureOf: (s) => JSON.stringify([s.name, s.created_at, trackCount(s)]),
    render: renderSet,
    update: (details) => { const body = bodies.get(details); if (body) body.update(); },
  });
  container.after(setList.more);
  const draw = () => setList.show(sets);
  const drawSoon = whenShown($('#tab-sets'), onTab);

  onState((state, changed) => {
    if (!changed.has('saved_sets')) return;
    sets = state.saved_sets || [];
    latest.clear();
    for (const set of sets) latest.set(set.id, set);
    for (const id of fetched.keys()) if (!latest.has(id)) fetched.delete(id);
    $('#sets-empty').hidden = sets.length > 0;
    $('#sets-count').textContent = sets.length ? String(sets.length) : '';
    drawSoon(draw);
  });
  notice(noticeEl, '');
}
