// Sound input capture: the chosen device through Web Audio, a ring of recent mono audio,
// level bands, and a steady beat of blocks from the audio thread.
import { bandsFromSpectrum, rms } from './analysis.js';

const RING_SECONDS = 16;

export class AudioCapture extends EventTarget {
  constructor() {
    super();
    this.context = null;
    this.stream = null;
    this.ring = null;
    this.written = 0;
    this.spectrum = null;
  }

  get running() { return Boolean(this.context); }
  get sampleRate() { return this.context ? this.context.sampleRate : 0; }
  get bufferedSeconds() { return this.ring ? Math.min(this.written, this.ring.length) / this.sampleRate : 0; }
  get deviceLabel() {
    const track = this.stream && this.stream.getAudioTracks()[0];
    return track ? track.label : '';
  }

  // Opens the device (or the default one); resolves with the device id actually in use.
  async start(deviceId) {
    if (this.running) return this.deviceId;
    const audio = { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: { ideal: 2 } };
    if (deviceId) audio.deviceId = { exact: deviceId };
    this.stream = await navigator.mediaDevices.getUserMedia({ audio });
    try {
      const context = new AudioContext({ latencyHint: 'playback' });
      await context.audioWorklet.addModule(new URL('./capture-worklet.js', import.meta.url));
      if (context.state === 'suspended') await context.resume();
      const source = context.createMediaStreamSource(this.stream);
      this.analyser = context.createAnalyser();
      this.analyser.fftSize = 4096;
      this.analyser.smoothingTimeConstant = 0.55;
      this.spectrum = new Float32Array(this.analyser.frequencyBinCount);
      const worklet = new AudioWorkletNode(context, 'corvane-capture', { numberOfInputs: 1, numberOfOutputs: 0 });
      worklet.port.onmessage = (event) => this.#receive(event.data);
      source.connect(this.analyser);
      source.connect(worklet);
      this.ring = new Float32Array(Math.round(context.sampleRate * RING_SECONDS));
      this.written = 0;
      this.context = context;
      this.worklet = worklet;
    } catch (error) {
      this.#releaseStream();
      throw error;
    }
    const track = this.stream.getAudioTracks()[0];
    track.addEventListener('ended', () => this.dispatchEvent(new Event('ended')));
    this.deviceId = track.getSettings().deviceId || deviceId || '';
    return this.deviceId;
  }

  async stop() {
    const context = this.context;
    this.context = null;
    if (this.worklet) this.worklet.port.onmessage = null;
    this.worklet = null;
    this.#releaseStream();
    if (context) await context.close().catch(() => {});
  }

  #releaseStream() {
    if (this.stream) for (const track of this.stream.getTracks()) track.stop();
    this.stream = null;
  }

  #receive(block) {
    if (!this.ring) return;
    const ring = this.ring;
    let at = this.written % ring.length;
    for (let i = 0; i < block.length; i++) {
      ring[at++] = block[i];
      if (at === ring.length) at = 0;
    }
    this.written += block.length;
    this.dispatchEvent(new CustomEvent('block', { detail: { frames: block.length, written: this.written } }));
  }

  // A copy of the newest audio, at most `seconds` long, oldest first.
  latest(seconds) {
    if (!this.ring) return new Float32Array(0);
    const ring = this.ring;
    const count = Math.min(Math.round(seconds * this.sampleRate), this.written, ring.length);
    const out = new Float32Array(count);
    const end = this.written % ring.length;
    const start = (end - count + ring.length) % ring.length;
    if (start + count <= ring.length) out.set(ring.subarray(start, start + count));
    else {
      const head = ring.length - start;
      out.set(ring.subarray(start), 0);
      out.set(ring.subarray(0, count - head), head);
    }
    return out;
  }

  // The audio from the absolute frame `from` (counted since the start) to the newest, oldest
  // first, or from the oldest frame the ring still holds when `from` has been overwritten.
  since(from) {
    if (!this.ring) return { at: from, frames: new Float32Array(0) };
    const oldest = Math.max(0, this.written - this.ring.length);
    const at = Math.max(from, oldest);
    return { at, frames: this.latest((this.written - at) / this.sampleRate) };
  }

  bands() {
    if (!this.analyser) return new Array(12).fill(0);
    this.analyser.getFloatFrequencyData(this.spectrum);
    return bandsFromSpectrum(this.spectrum, this.sampleRate);
  }

  level(seconds = 0.3) {
    return Math.min(1, rms(this.latest(seconds)));
  }
}

export async function listInputs() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) return [];
  const devices = await navigator.mediaDevices.enumerateDevices();
  return devices.filter((d) => d.kind === 'audioinput');
}
