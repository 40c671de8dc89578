// My music: the DJ's own folders, indexed in the background for offline recognition, with
// the indexing progress, the index's size and where the current track's name came from.
import { get, post } from '../api.js';
import { $, fill, h } from '../dom.js';
import { onState } from './store.js';
import { act, isNoTrack, notice } from './ui.js';

const BUSY_POLL_MS = 1000;
const IDLE_POLL_MS = 10000;

export function hours(value) {
  const h_ = Number(value) || 0;
  if (h_ < 1) return `${Math.round(h_ * 60)} min`;
  return `${h_.toFixed(h_ < 10 ? 1 : 0)} h`;
}

export function megabytes(bytes) {
  const mb = (Number(bytes) || 0) / 1e6;
  return `${mb.toFixed(mb < 10 ? 1 : 0)} MB`;
}

const figure = (label, value, attrs = {}) => h('div', attrs, h('dt', { text: label }), h('dd', { text: value }));

function renderProgress(status) {
  const box = $('#music-progress');
  const p = status.progress || {};
  const visible = status.indexing || status.removing || !!status.error || (p.files_found > 0 && p.files_done >= p.files_found && p.files_indexed + p.files_skipped > 0);
  box.hidden = !visible;
  if (!visible) return;
  // A scan that stopped early or could not read every folder says so (and removed nothing).
  $('#music-problem').textContent = status.error || '';
  box.classList.toggle('problem', !!status.error && !status.indexing);
  $('#music-cancel').hidden = !status.indexing || !!status.removing;
  const found = p.files_found || 0;
  const done = p.files_done || 0;
  box.classList.toggle('running', !!status.indexing);
  $('#music-progress-folder').textContent = status.indexing ? status.current_folder || '' : '';
  if (status.removing) {
    // A removal has no files to count: its title says what happens, the scan's figures go.
    $('#music-progress-title').textContent = status.indexing ? 'Removing folder from My music…' : 'Folder removed';
    $('#music-progress-bar').style.transform = `scaleX(${status.indexing ? 0 : 1})`;
    fill($('#music-progress-figures'));
    return;
  }
  const ended = status.error ? 'Indexing stopped early' : 'Indexing finished';
  $('#music-progress-title').textContent = status.indexing ? (found ? `Indexing — ${done} of ${found} files` : 'Looking for music files…') : ended;
  $('#music-progress-bar').style.transform = `scaleX(${found ? Math.min(1, done / found) : 0})`;
  fill($('#music-progress-figures'),
    figure('Indexed', `${p.files_indexed || 0} files`, { dataset: { figure: 'indexed' } }),
    figure('Audio', hours(p.hours_indexed), { dataset: { figure: 'hours' } }),
    figure('Unchanged', `${p.files_unchanged || 0}`),
    figure('Errors', `${p.files_skipped || 0}`, { dataset: { figure: 'errors' } }));
}

function renderTotals(status) {
  const perHour = status.bytes_per_hour == null ? '—' : `${megabytes(status.bytes_per_hour)} per hour`;
  fill($('#music-totals'),
    figure('Tracks', String(status.tracks || 0), { dataset: { figure: 'tracks' } }),
    figure('Audio', hours(status.hours), { dataset: { figure: 'library-hours' } }),
    figure('Index size', megabytes(status.index_bytes), { dataset: { figure: 'size' } }),
    figure('Size per hour', perHour));
  $('#music-count').textContent = status.tracks ? String(status.tracks) : '';
}

function renderFolders(status, noticeEl) {
  const folders = status.folders || [];
  fill($('#music-folders'), folders.map((folder) => h('li', { class: 'music-folder' },
    h('span', { class: 'path', text: folder }),
    h('button', {
      type: 'button', class: 'small danger-text', text: 'Remove',
      onclick: (event) => act(event.currentTarget, noticeEl, () => post('/api/music-library/folders/remove', { folder }),
        { ok: 'Folder removed from My music' }).then(() => poll.now()),
    }))));
  $('#music-empty').hidden = folders.length > 0;
  $('#music-rescan').hidden = folders.length === 0 || !!status.indexing;
}

function renderSkipped(status) {
  const skipped = status.skipped || [];
  $('#music-skipped-group').hidden = !status.skipped_count;
  $('#music-skipped-count').textContent = String(status.skipped_count || 0);
  fill($('#music-skipped'), skipped.map((file) => h('li', {},
    h('span', { class: 'path', text: file.path }), h('span', { class: 'meta', text: file.reason }))));
}

function renderSource(track) {
  const el = $('#music-source');
  if (!track || isNoTrack(track) || track.source !== 'automatic') {
    el.textContent = '';
    return;
  }
  const name = `${track.artist} — ${track.title}`;
  if (track.path) {
    const speed = Number(track.speed);
    const pitch = Number.isFinite(speed) && Math.abs(speed - 1) >= 0.005 ? ` at ${(speed * 100).toFixed(1)} % speed` : '';
    fill(el, 'Current track ', h('b', { text: name }), ` came from My music${pitch}: `, h('code', { text: track.path }));
    el.dataset.source = 'library';
  } else {
    fill(el, 'Current track ', h('b', { text: name }), ' came from the recognition service.');
    el.dataset.source = 'service';
  }
}

const poll = { timer: null, visible: false, now: () => {} };

export function setupMyMusic({ onTab }) {
  const noticeEl = $('#music-notice');
  let last = null;

  const render = (status) => {
    last = status;
    renderProgress(status);
    renderTotals(status);
    renderFolders(status, noticeEl);
    renderSkipped(status);
  };

  poll.now = async () => {
    clearTimeout(poll.timer);
    try {
      render(await get('/api/music-library', { timeout: 5000 }));
    } catch (error) {
      if (poll.visible) notice(noticeEl, error.message);
    }
    const busy = last && last.indexing;
    poll.timer = setTimeout(poll.now, busy || poll.visible ? BUSY_POLL_MS : IDLE_POLL_MS);
  };

  $('#music-add').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = event.currentTarget.elements.folder;
    const button = event.currentTarget.querySelector('button[type="submit"]');
    const status = await act(button, noticeEl, () => post('/api/music-library/folders', { folder: input.value.trim() }),
      { ok: 'Folder added — indexing in the background' });
    if (status) {
      input.value = '';
      render(status);
      poll.now();
    }
  });
  $('#music-rescan').addEventListener('click', (event) => act(event.currentTarget, noticeEl,
    () => post('/api/music-library/rescan'), { ok: 'Rescanning — only new or changed files are read' }).then((status) => {
    if (status) render(status);
    poll.now();
  }));

  $('#music-cancel').addEventListener('click', (event) => act(event.currentTarget, noticeEl,
    () => post('/api/music-library/cancel'), { ok: 'Stopping the scan — tracks indexed so far stay' }).then((status) => {
    if (status) render(status);
    poll.now();
  }));

  onTab((name) => {
    poll.visible = name === 'music';
    if (poll.visible) poll.now();
  });
  onState((state) => renderSource(state.track));
  poll.now();
}
