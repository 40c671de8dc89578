// Listening session: capture, level readings, tempo and key, and the captured sound streamed
// to the server in short chunks on the audio clock (timers of a background tab are
// throttled; audio is not). The server's listening pipeline decides what to identify, when.
import { ApiError, post, request } from '../api.js';
import { TempoKeyTracker } from './analysis.js';
import { AudioCapture } from './capture.js';

const DEFAULTS = {
  levelEverySeconds: 0.25,
  analyseEverySeconds: 4,
  analyseSeconds: 10,
  chunkSeconds: 0.5,
};

// Mono 16-bit little-endian PCM, what the stream route reads.
function pcm16(frames) {
  const bytes = new ArrayBuffer(frames.length * 2);
  const view = new DataView(bytes);
  for (let i = 0; i < frames.length; i++) {
    const s = Math.max(-1, Math.min(1, frames[i]));
    view.setInt16(i * 2, Math.round(s < 0 ? s * 0x8000 : s * 0x7fff), true);
  }
  return bytes;
}

export class Listener extends EventTarget {
  constructor(overrides = {}) {
    super();
    this.config = { ...DEFAULTS, ...(globalThis.__corvaneAudioConfig || {}), ...overrides };
    this.capture = new AudioCapture();
    this.capture.addEventListener('block', (event) => this.#onBlock(event.detail.frames));
    this.capture.addEventListener('ended', () => this.#lost());
    this.tracker = new TempoKeyTracker();
    this.worker = null;
    this.jobs = new Map();
    this.nextJob = 1;
    this.reset();
  }

  reset() {
    this.sinceLevel = 0;
    this.sinceAnalyse = 0;
    this.sentUpTo = 0;
    this.chunksSent = 0;
    this.levelInFlight = false;
    this.chunkInFlight = false;
    this.analyseInFlight = false;
    this.tracker.reset();
  }

  get running() { return this.capture.running; }
  get tempo() { return this.tracker.tempo; }
  get key() { return this.tracker.key; }

  async start(deviceId) {
    if (this.running || this.starting) return;
    this.starting = true;
    try {
      const used = await this.capture.start(deviceId);
      this.reset();
      try {
        const state = await post('/api/listening', { listening: true });
        this.lastAnnounce = Date.now();
        this.#emit('state', state);
      } catch (error) {
        await this.capture.stop();
        throw error;
      }
      this.#emit('running', { running: true, deviceId: used });
      return used;
    } finally {
      this.starting = false;
    }
  }

  async stop({ announce = true } = {}) {
    const wasRunning = this.running;
    await this.capture.stop();
    this.#emit('running', { running: false });
    if (!announce || !wasRunning) return;
    // Clear the tempo and key at once so the overlay does not keep showing them.
    request('POST', '/api/visualizer', { json: { bands: new Array(12).fill(0), level: 0, bpm: null, key: '' } }).catch(() => {});
    const state = await post('/api/listening', { listening: false });
    this.#emit('state', state);
  }

  // The server forgets that it was listening when it restarts; say it again while capturing.
  reassert() {
    if (!this.running || this.starting || Date.now() - (this.lastAnnounce || 0) < 5000) return;
    this.lastAnnounce = Date.now();
    post('/api/listening', { listening: true }).then((state) => this.#emit('state', state)).catch(() => {});
  }

  // Called when the page goes away: the server must not believe that it is still listening.
  farewell() {
    if (!this.running) return;
    fetch('/api/listening', {
      method: 'POST', keepalive: true, headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ listening: false }),
    }).catch(() => {});
  }

  #emit(type, detail) { this.dispatchEvent(new CustomEvent(type, { detail })); }

  async #lost() {
    await this.stop().catch(() => {});
    this.#emit('problem', { message: 'The sound input was disconnected — choose it again and start listening' });
  }

  #onBlock(frames) {
    const rate = this.capture.sampleRate;
    this.sinceLevel += frames;
    this.sinceAnalyse += frames;
    if (this.sinceLevel >= rate * this.config.levelEverySeconds) {
      this.sinceLevel = 0;
      this.#sendLevels();
    }
    if (this.sinceAnalyse >= rate * this.config.analyseEverySeconds && this.capture.bufferedSeconds >= 4) {
      this.sinceAnalyse = 0;
      this.#analyse();
    }
    // One chunk in flight at a time: audio that waits goes with the next one, so nothing is
    // lost unless the server stalls for longer than the ring holds.
    if (!this.chunkInFlight && this.capture.written - this.sentUpTo >= rate * this.config.chunkSeconds) this.#sendChunk();
  }

  async #sendLevels() {
    const bands = this.capture.bands();
    const level = this.capture.level();
    const reading = { bands, level };
    if (this.tempo !== null) reading.bpm = this.tempo;
    if (this.key) reading.key = this.key;
    this.#emit('levels', reading);
    if (this.levelInFlight) return;
    this.levelInFlight = true;
    try {
      await request('POST', '/api/visualizer', { json: reading, timeout: 3000 });
      this.#emit('link', { ok: true });
    } catch (error) {
      this.#emit('link', { ok: false, message: error.message });
    } finally {
      this.levelInFlight = false;
    }
  }

  #work(type, seconds) {
    if (!this.worker) {
      this.worker = new Worker(new URL('./analysis-worker.js', import.meta.url), { type: 'module' });
      this.worker.onmessage = ({ data }) => {
        const job = this.jobs.get(data.id);
        this.jobs.delete(data.id);
        if (!job) return;
        if (data.error) job.reject(new Error(data.error));
        else job.resolve(data);
      };
    }
    const samples = this.capture.latest(seconds);
    const id = this.nextJob++;
    return new Promise((resolve, reject) => {
      this.jobs.set(id, { resolve, reject });
      this.worker.postMessage({ id, type, samples, rate: this.capture.sampleRate }, [samples.buffer]);
    });
  }

  async #analyse() {
    if (this.analyseInFlight) return;
    this.analyseInFlight = true;
    try {
      const { tempo, key } = await this.#work('analyse', this.config.analyseSeconds);
      this.tracker.add(tempo, key);
    } catch { /* the next round tries again */ } finally {
      this.analyseInFlight = false;
    }
  }

  async #sendChunk() {
    const { at, frames } = this.capture.since(this.sentUpTo);
    if (!frames.length) return;
    this.sentUpTo = at + frames.length;
    this.chunkInFlight = true;
    const rate = this.capture.sampleRate;
    try {
      const answer = await request('POST', `/api/listen/audio?at=${at}&rate=${rate}`, {
        body: new Blob([pcm16(frames)], { type: 'application/octet-stream' }), timeout: 15000,
      });
      this.chunksSent++;
      if (answer && answer.listening) this.#emit('recognition', answer.listening);
    } catch (error) {
      if (error instanceof ApiError && error.status === 409) this.reassert();
      this.#emit('recognition', { error: error.message, status: error.status });
    } finally {
      this.chunkInFlight = false;
    }
  }
}
