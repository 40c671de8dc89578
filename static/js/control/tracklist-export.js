// Tracklist export panel for the history and each saved set: the form, when the recording
// started, a preview from the server, copy and download.
import { ApiError, post } from '../api.js';
import { h } from '../dom.js';
import { copyText, notice } from './ui.js';

const FORMATS = [
  ['youtube', 'YouTube chapters'],
  ['tracklist', 'Tracklist'],
  ['cue', 'CUE sheet'],
  ['mixcloud', 'Mixcloud'],
];

// Panel settings by source ("history" or a set id), so a panel rebuilt by a newer
// snapshot comes back as the DJ left it.
const remembered = new Map();

function settingsFor(key) {
  if (!remembered.has(key)) {
    remembered.set(key, { open: false, format: 'youtube', start: 'position', position: '', clock: '', fileName: '', fromEntry: '' });
  }
  return remembered.get(key);
}

// "2026-12-15T21:58:30" in the browser's own time zone, as a datetime-local field shows it.
function localInputValue(iso) {
  const date = new Date(iso);
  if (!iso || Number.isNaN(date.getTime())) return '';
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

const startOf = (track) => track.started_at || track.identified_at || '';

function firstStart(tracks, fromEntry) {
  const chosen = fromEntry ? tracks.find((t) => String(t.id) === fromEntry) : null;
  if (chosen) return startOf(chosen);
  const times = tracks.map(startOf).filter(Boolean).sort();
  return times[0] || '';
}

// "Wed 17 Dec, 21:04" in the browser's own time zone: sets on other days are told apart.
function dayAndTime(iso) {
  const date = new Date(iso);
  if (!iso || Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(undefined, { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
}

// The entries in time order, as the choice of the track the recording starts with.
function firstTrackOptions(tracks, chosen) {
  const timed = tracks.filter((t) => t.id !== undefined && startOf(t)).sort((a, b) => startOf(a).localeCompare(startOf(b)));
  return [h('option', { value: '', text: 'The first entry', selected: !chosen }),
    ...timed.map((t) => h('option', { value: String(t.id), selected: String(t.id) === chosen, text: `${dayAndTime(startOf(t))} · ${t.artist} — ${t.title}` }))];
}

// The file the server sends, saved under the name from its Content-Disposition.
async function download(url, body, fallbackName) {
  let response;
  try {
    response = await fetch(url, { method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  } catch {
    throw new ApiError(0, 'Corvane ZERA is not reachable — is the app still running?');
  }
  if (!response.ok) throw new ApiError(response.status, (await response.text()).trim() || `Something went wrong (${response.status})`);
  const match = /filename="([^"]+)"/.exec(response.headers.get('Content-Disposition') || '');
  const link = h('a', { href: URL.createObjectURL(await response.blob()), download: match ? match[1] : fallbackName, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// key: "history" or the set id; endpoint: the preview route (downloads add "/download");
// tracks(): the entries now listed, oldest first.
export function exportPanel({ key, endpoint, tracks }) {
  const settings = settingsFor(key);
  const id = `export-${key}`;
  const preview = h('pre', { class: 'export-preview', 'aria-label': 'Preview', tabindex: '0' });
  const notes = h('ul', { class: 'export-notes' });
  const noticeEl = h('p', { class: 'notice', role: 'alert' });
  const fileLabel = h('span', { class: 'muted export-file' });
  const copyButton = h('button', { type: 'button', class: 'primary', text: 'Copy' });
  const downloadButton = h('button', { type: 'button', text: 'Download' });

  const formatField = h('fieldset', { class: 'segmented export-format' }, h('legend', { text: 'Form' }),
    FORMATS.map(([value, label]) => h('label', {},
      h('input', { type: 'radio', name: `${id}-format`, value, checked: settings.format === value }), h('span', { text: label }))));
  const position = h('input', { name: 'first_track_at', value: settings.position, placeholder: '0:00', 'aria-label': 'First track starts at, into the recording' });
  const clock = h('input', { name: 'recording_started_at', type: 'datetime-local', step: '1', value: settings.clock, 'aria-label': 'Recording began at' });
  const startField = h('fieldset', { class: 'export-start' }, h('legend', { text: 'Recording start' }),
    h('label', { class: 'choice' }, h('input', { type: 'radio', name: `${id}-start`, value: 'position', checked: settings.start === 'position' }),
      h('span', { text: 'First track starts at' }), position, h('span', { class: 'muted', text: 'into the recording' })),
    h('label', { class: 'choice' }, h('input', { type: 'radio', name: `${id}-start`, value: 'clock', checked: settings.start === 'clock' }),
      h('span', { text: 'Recording began at' }), clock));
  const fromEntry = h('select', { name: 'from_entry_id' });
  const fromField = h('label', { class: 'export-from' }, 'First track in the recording', fromEntry);
  // Shown when the entries span more than one set: a button for the start of each.
  const setsBox = h('div', { class: 'export-sets', hidden: true });
  const fileName = h('input', { name: 'file_name', value: settings.fileName, placeholder: 'my-set.mp3', 'aria-label': 'Recording file name' });
  const fileField = h('label', { class: 'export-cue-file' }, 'Recording file (for the CUE sheet)', fileName);

  const element = h('section', { class: 'export-panel', 'aria-label': 'Tracklist export', hidden: !settings.open },
    h('header', { class: 'export-head' },
      h('h3', { text: 'Tracklist for the recording' }),
      h('span', { class: 'muted', text: 'Times count from the start of your recording.' })),
    h('div', { class: 'export-options' }, formatField, fromField, startField, fileField),
    setsBox, preview, notes, noticeEl,
    h('div', { class: 'row wrap export-actions' }, copyButton, downloadButton, fileLabel));

  const body = () => {
    const request = { format: settings.format };
    if (settings.start === 'clock') {
      const date = new Date(settings.clock);
      request.recording_started_at = settings.clock && !Number.isNaN(date.getTime()) ? date.toISOString() : settings.clock;
    } else {
      request.first_track_at = settings.position;
    }
    if (settings.format === 'cue') request.file_name = settings.fileName;
    if (settings.fromEntry) request.from_entry_id = settings.fromEntry;
    return request;
  };

  const chooseFirst = (id) => {
    settings.fromEntry = id;
    fromEntry.value = id;
    refresh();
  };
  const showSets = (sets) => {
    setsBox.hidden = sets.length < 2;
    if (setsBox.hidden) return setsBox.replaceChildren();
    setsBox.replaceChildren(
      h('p', { text: `This history spans ${sets.length} sets, on different days or hours apart. Start the tracklist from:` }),
      h('div', { class: 'row wrap' }, sets.map((set, i) => {
        const id = set.entry_id === null ? '' : String(set.entry_id);
        const chosen = id === settings.fromEntry || (!settings.fromEntry && i === 0);
        return h('button', {
          type: 'button', 'aria-pressed': String(chosen), disabled: !id,
          text: `Set ${i + 1} · ${dayAndTime(set.started_at)} · ${set.artist} — ${set.title} (${set.tracks} ${set.tracks === 1 ? 'track' : 'tracks'})`,
          onclick: () => chooseFirst(i === 0 ? '' : id),
        });
      })));
  };

  let lastText = '';
  let lastFile = '';
  let asked = 0;
  const refresh = async () => {
    if (!settings.open) return;
    fileField.hidden = settings.format !== 'cue';
    position.disabled = settings.start !== 'position';
    clock.disabled = settings.start !== 'clock';
    fromEntry.replaceChildren(...firstTrackOptions(tracks(), settings.fromEntry));
    const ticket = ++asked;
    try {
      const answer = await post(endpoint, body());
      if (ticket !== asked) return;
      lastText = answer.text;
      lastFile = answer.file_name;
      preview.textContent = answer.text;
      notes.replaceChildren(...answer.notes.map((text) => h('li', { text })));
      fileLabel.textContent = answer.file_name;
      showSets(answer.sets || []);
      element.classList.remove('refused');
      notice(noticeEl, '');
    } catch (error) {
      if (ticket !== asked) return;
      lastText = '';
      preview.textContent = '';
      notes.replaceChildren();
      fileLabel.textContent = '';
      element.classList.add('refused');
      notice(noticeEl, error.message || String(error));
    }
    copyButton.disabled = !lastText;
    downloadButton.disabled = !lastText;
  };

  let timer = null;
  const soon = () => { clearTimeout(timer); timer = setTimeout(refresh, 250); };
  element.addEventListener('input', (event) => {
    const field = event.target;
    if (field.name === `${id}-format`) settings.format = field.value;
    else if (field.name === `${id}-start`) {
      settings.start = field.value;
      if (field.value === 'clock' && !settings.clock) clock.value = settings.clock = localInputValue(firstStart(tracks(), settings.fromEntry));
    } else if (field === position) settings.position = field.value;
    else if (field === clock) settings.clock = field.value;
    else if (field === fileName) settings.fileName = field.value;
    else if (field === fromEntry) settings.fromEntry = field.value;
    soon();
  });
  copyButton.addEventListener('click', () => { if (lastText) copyText(lastText, copyButton); });
  downloadButton.addEventListener('click', async () => {
    downloadButton.disabled = true;
    try {
      await download(`${endpoint}/download`, body(), lastFile);
    } catch (error) {
      notice(noticeEl, error.message || String(error));
    } finally {
      downloadButton.disabled = !lastText;
    }
  });

  const toggle = () => {
    settings.open = !settings.open;
    element.hidden = !settings.open;
    if (settings.open) refresh();
    return settings.open;
  };
  if (settings.open) refresh();
  return { element, toggle, refresh, isOpen: () => settings.open };
}
