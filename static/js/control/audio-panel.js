// Sound input choice, start and stop of listening, and the live level, tempo and key readouts.
import { $, fill, h } from '../dom.js';
import { listInputs } from '../audio/capture.js';
import { Listener } from '../audio/listener.js';
import { onState, setState } from './store.js';
import { notice } from './ui.js';

const STORED_INPUT = 'corvane.audioInput';
// Who named the last stretch of audio.
const ANSWERED_BY = { library: 'Your music', learned: 'Learned', service: 'Recognition service', none: 'Not known yet' };

export const listener = new Listener();

function storedInput() {
  try { return localStorage.getItem(STORED_INPUT) || ''; } catch { return ''; }
}

function rememberInput(id) {
  try { localStorage.setItem(STORED_INPUT, id || ''); } catch { /* private mode */ }
}

// Fills every input picker on the page; labels appear once the browser has granted access.
export async function refreshInputs() {
  let inputs = [];
  try { inputs = await listInputs(); } catch { /* no devices API */ }
  const chosen = storedInput();
  for (const select of document.querySelectorAll('select[data-inputs]')) {
    const options = [h('option', { value: '', text: 'System default input' })];
    inputs.forEach((device, index) => {
      if (!device.deviceId || device.deviceId === 'default') return;
      options.push(h('option', { value: device.deviceId, text: device.label || `Input ${index + 1}` }));
    });
    if (chosen && !inputs.some((d) => d.deviceId === chosen)) {
      options.push(h('option', { value: chosen, text: 'Saved input (not connected)' }));
    }
    fill(select, options);
    select.value = chosen;
  }
  return inputs;
}

export function chooseInput(id) {
  rememberInput(id);
  for (const select of document.querySelectorAll('select[data-inputs]')) select.value = id;
}

// Asks for access once so that the pickers can show the inputs' names.
export async function allowAudio() {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  for (const track of stream.getTracks()) track.stop();
  await refreshInputs();
}

function audioError(error) {
  const name = error && error.name;
  if (name === 'NotAllowedError' || name === 'SecurityError') return 'Audio access was blocked — allow the microphone for this page in the browser';
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return 'That sound input is not available — choose another one';
  if (name === 'NotReadableError') return 'The sound input is busy in another program';
  return error && error.message ? error.message : 'Could not start listening';
}

export function setupAudio() {
  const select = $('#input-select');
  select.dataset.inputs = '';
  const button = $('#listen-btn');
  const noticeEl = $('#audio-notice');
  const meter = $('#meter');
  const bars = Array.from({ length: 12 }, () => meter.appendChild(h('span', { class: 'bar' })));
  let published = { bpm: null, key: '' };

  const setRunning = (running) => {
    button.textContent = running ? 'Stop listening' : 'Start listening';
    button.classList.toggle('primary', !running);
    button.classList.toggle('danger', running);
    $('#live-dot').hidden = !running;
    $('#audio-card').classList.toggle('running', running);
    if (!running) {
      bars.forEach((bar) => { bar.style.transform = 'scaleY(0.02)'; });
      $('#level-fill').style.transform = 'scaleX(0)';
    }
  };

  const start = async () => {
    notice(noticeEl, '');
    try {
      const used = await listener.start(select.value);
      if (select.value && used && used !== select.value) chooseInput(used);
      refreshInputs();
    } catch (error) {
      notice(noticeEl, audioError(error));
    }
  };

  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      if (listener.running) await listener.stop().catch((error) => notice(noticeEl, error.message));
      else await start();
    } finally {
      button.disabled = false;
    }
  });

  select.addEventListener('change', async () => {
    chooseInput(select.value);
    if (listener.running) {
      await listener.stop({ announce: false });
      await start();
    }
  });

  listener.addEventListener('running', (event) => setRunning(event.detail.running));
  listener.addEventListener('state', (event) => setState(event.detail));
  listener.addEventListener('problem', (event) => notice(noticeEl, event.detail.message));
  listener.addEventListener('levels', (event) => {
    const { bands, level } = event.detail;
    bands.forEach((value, i) => { bars[i].style.transform = `scaleY(${Math.max(0.02, value)})`; });
    // Perceived loudness: -60 dBFS empty, 0 dBFS full.
    const db = level > 0 ? 20 * Math.log10(level) : -100;
    $('#level-fill').style.transform = `scaleX(${Math.max(0, Math.min(1, (db + 60) / 60))})`;
    $('#bpm-readout').textContent = listener.tempo ? `${listener.tempo} BPM` : published.bpm ? `${published.bpm} BPM` : '—';
    $('#key-readout').textContent = listener.key || published.key || '—';
  });
  listener.addEventListener('link', (event) => {
    if (!event.detail.ok) notice(noticeEl, `Level readings are not getting through: ${event.detail.message}`);
    else if (noticeEl.textContent.startsWith('Level readings')) notice(noticeEl, '');
  });
  // What the server's listening pipeline reports with each chunk of the stream.
  listener.addEventListener('recognition', (event) => {
    const report = event.detail;
    if (report.error) {
      notice(noticeEl, `The sound is not getting through to the program: ${report.error}`);
      noticeEl.dataset.stream = '1';
      return;
    }
    if (noticeEl.dataset.stream) { notice(noticeEl, ''); delete noticeEl.dataset.stream; }
    $('#answer-readout').textContent = ANSWERED_BY[report.last_answer] || 'Listening…';
    $('#budget-readout').textContent = `${report.service_used_last_hour} of ${report.service_budget_per_hour}`;
    $('#next-try-readout').textContent = report.next_service_try_seconds != null ? `in ${report.next_service_try_seconds} s`
      : report.waiting_for_service ? 'asking now' : 'when needed';
    $('#learned-readout').textContent = String(report.learned_tracks);
    notice($('#recognition-notice'), report.message || '', 'wait');
  });

  onState((state) => {
    published = state.dj_data || published;
    if (!state.listening) listener.reassert();
    if (!listener.running) {
      $('#bpm-readout').textContent = published.bpm ? `${published.bpm} BPM` : '—';
      $('#key-readout').textContent = published.key || '—';
    }
  });

  if (navigator.mediaDevices && navigator.mediaDevices.addEventListener) {
    navigator.mediaDevices.addEventListener('devicechange', () => refreshInputs());
  }
  window.addEventListener('pagehide', () => listener.farewell());
  setRunning(false);
  refreshInputs();
}
