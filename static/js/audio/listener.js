// Listening session: capture, level readings, tempo and key, and recognition samples sent
// to the server on the audio clock (timers of a background tab are throttled; audio is not).
import { ApiError, post, request } from '../api.js';
import { TempoKeyTracker } from './analysis.js';
import { AudioCapture } from './capture.js';

const DEFAULTS = {
  levelEverySeconds: 0.25,
  analyseEverySeconds: 4,
  analyseSeconds: 10,
  sampleSeconds: 11,
  sampleEverySeconds: 10,
  firstSampleSeconds: 10,
};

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
    this.sinceSample = 0;
    this.samplesSent = 0;
    this.levelInFlight = false;
    this.sampleInFlight = false;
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
    this.sinceSample += frames;
    if (this.sinceLevel >= rate * this.config.levelEverySeconds) {
      this.sinceLevel = 0;
      this.#sendLevels();
    }
    if (this.sinceAnalyse >= rate * this.config.analyseEverySeconds && this.capture.bufferedSeconds >= 4) {
      this.sinceAnalyse = 0;
      this.#analyse();
    }
    const due = this.samplesSent === 0
      ? this.capture.bufferedSeconds >= this.config.firstSampleSeconds
      : this.sinceSample >= rate * this.config.sampleEverySeconds;
    if (due) {
      this.sinceSample = 0;
      if (!this.sampleInFlight) this.#sendSample();
    }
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

  async #sendSample() {
    this.sampleInFlight = true;
    this.samplesSent++;
    const started = Date.now();
    this.#emit('sample', { phase: 'sending' });
    try {
      const { wav } = await this.#work('encode', this.config.sampleSeconds);
      if (!this.running) return;
      let result;
      try {
        result = await request('POST', '/api/recognize', { body: new Blob([wav], { type: 'audio/wav' }), timeout: 30000 });
      } catch (error) {
        if (error instanceof ApiError && error.status === 409) this.reassert();
        throw error;
      }
      if (result && result.state) this.#emit('state', result.state);
      this.#emit('sample', { phase: 'done', result, bytes: wav.length, ms: Date.now() - started });
    } catch (error) {
      if (error instanceof ApiError && error.data && error.data.state) this.#emit('state', error.data.state);
      this.#emit('sample', { phase: 'error', message: error.message, status: error.status });
    } finally {
      this.sampleInFlight = false;
    }
  }
}
