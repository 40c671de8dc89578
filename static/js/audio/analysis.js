// Level bands, tempo and musical key read from the captured audio.

export const BAND_COUNT = 12;

// In-place radix-2 FFT on separate real and imaginary arrays (length a power of two).
export function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      let t = re[i]; re[i] = re[j]; re[j] = t;
      t = im[i]; im[i] = im[j]; im[j] = t;
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    const wr = Math.cos(angle);
    const wi = Math.sin(angle);
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * cr - im[b] * ci;
        const ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const next = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = next;
      }
    }
  }
}

const windows = new Map();
function hann(n) {
  if (!windows.has(n)) {
    const w = new Float64Array(n);
    for (let i = 0; i < n; i++) w[i] = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    windows.set(n, w);
  }
  return windows.get(n);
}

// Magnitude spectra of successive windowed frames; calls visit(magnitudes, frameIndex).
function spectra(samples, size, hop, visit) {
  const w = hann(size);
  const re = new Float64Array(size);
  const im = new Float64Array(size);
  const mags = new Float64Array(size / 2);
  for (let start = 0, f = 0; start + size <= samples.length; start += hop, f++) {
    for (let i = 0; i < size; i++) { re[i] = samples[start + i] * w[i]; im[i] = 0; }
    fft(re, im);
    for (let k = 0; k < size / 2; k++) mags[k] = Math.sqrt(re[k] * re[k] + im[k] * im[k]);
    visit(mags, f);
  }
}

export function rms(samples) {
  if (!samples.length) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.sqrt(sum / samples.length);
}

// Twelve log-spaced bands (40 Hz to 16 kHz) from an analyser's decibel spectrum, each 0..1.
export function bandsFromSpectrum(decibels, sampleRate, floorDb = -85, rangeDb = 60) {
  const bins = decibels.length;
  const hzPerBin = sampleRate / 2 / bins;
  const low = 40;
  const high = Math.min(16000, sampleRate / 2);
  const bands = [];
  for (let b = 0; b < BAND_COUNT; b++) {
    const f0 = low * (high / low) ** (b / BAND_COUNT);
    const f1 = low * (high / low) ** ((b + 1) / BAND_COUNT);
    const k0 = Math.max(1, Math.floor(f0 / hzPerBin));
    const k1 = Math.max(k0 + 1, Math.min(bins, Math.ceil(f1 / hzPerBin)));
    let peak = -Infinity;
    for (let k = k0; k < k1; k++) if (decibels[k] > peak) peak = decibels[k];
    const v = Number.isFinite(peak) ? (peak - floorDb) / rangeDb : 0;
    bands.push(Math.round(Math.max(0, Math.min(1, v)) * 1000) / 1000);
  }
  return bands;
}

// Onset strength: positive spectral flux of log magnitudes, local mean removed.
function onsetEnvelope(samples, sampleRate) {
  const size = 512;
  const hop = 128;
  let previous = null;
  const flux = [];
  spectra(samples, size, hop, (mags) => {
    const current = new Float64Array(mags.length);
    let sum = 0;
    for (let k = 1; k < mags.length; k++) {
      current[k] = Math.log1p(1000 * mags[k]);
      if (previous) sum += Math.max(0, current[k] - previous[k]);
    }
    flux.push(previous ? sum : 0);
    previous = current;
  });
  const env = new Float64Array(flux.length);
  const span = Math.round((0.4 * sampleRate) / hop);
  for (let i = 0; i < flux.length; i++) {
    let acc = 0;
    let count = 0;
    for (let j = Math.max(0, i - span); j <= Math.min(flux.length - 1, i + span); j++) { acc += flux[j]; count++; }
    env[i] = Math.max(0, flux[i] - acc / count);
  }
  return { env, fps: sampleRate / hop };
}

// Tempo in beats per minute (60..200) by autocorrelating the onset envelope, or null.
export function detectTempo(samples, sampleRate) {
  if (samples.length < sampleRate * 4) return null;
  const { env, fps } = onsetEnvelope(samples, sampleRate);
  const n = env.length;
  const ac = (lag) => {
    const l0 = Math.floor(lag);
    const frac = lag - l0;
    let a = 0;
    let b = 0;
    for (let i = 0; i + l0 + 1 < n; i++) { a += env[i] * env[i + l0]; b += env[i] * env[i + l0 + 1]; }
    return ((1 - frac) * a + frac * b) / (n - lag);
  };
  let energy = 0;
  for (let i = 0; i < n; i++) energy += env[i] * env[i];
  energy /= n;
  if (energy <= 1e-9) return null;
  const minLag = Math.floor((60 * fps) / 200);
  const maxLag = Math.ceil((60 * fps) / 60);
  const raw = new Float64Array(maxLag * 4 + 2);
  for (let lag = 1; lag < raw.length && lag < n - 1; lag++) raw[lag] = ac(lag);
  // Onset peaks are about one frame wide, so a multiple of a lag is read at its nearer peak.
  const peak = (x) => Math.max(raw[Math.floor(x)] || 0, raw[Math.ceil(x)] || 0);
  let bestLag = 0;
  let bestScore = -Infinity;
  for (let lag = minLag; lag <= maxLag; lag++) {
    // A beat period also shows at its double and its half (duple metre); a lag that lines up
    // off-beats with beats (three half-beats) lacks the half. The prior leans towards 125 BPM.
    const comb = raw[lag] + 0.5 * peak(2 * lag) + 0.3 * peak(lag / 2);
    const bpm = (60 * fps) / lag;
    const prior = Math.exp(-0.5 * (Math.log2(bpm / 125) / 0.9) ** 2);
    const score = comb * prior;
    if (score > bestScore) { bestScore = score; bestLag = lag; }
  }
  if (!bestLag || raw[bestLag] / energy < 0.08) return null;
  const y0 = raw[bestLag - 1];
  const y1 = raw[bestLag];
  const y2 = raw[bestLag + 1];
  const denom = y0 - 2 * y1 + y2;
  const shift = denom < 0 ? Math.max(-0.5, Math.min(0.5, (0.5 * (y0 - y2)) / denom)) : 0;
  const bpm = (60 * fps) / (bestLag + shift);
  return bpm >= 59.5 && bpm <= 200.5 ? Math.round(bpm) : null;
}

const NOTES = ['C', 'C#', 'D', 'Eb', 'E', 'F', 'F#', 'G', 'Ab', 'A', 'Bb', 'B'];
// Krumhansl–Kessler key profiles, tonic first.
const MAJOR = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88];
const MINOR = [6.33, 2.68, 3.52, 5.38, 2.6, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17];
const CAMELOT_MAJOR = [8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1];
const CAMELOT_MINOR = [5, 12, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10];

export function chroma(samples, sampleRate) {
  const size = 8192;
  const result = new Float64Array(12);
  const hzPerBin = sampleRate / size;
  const lowBin = Math.ceil(60 / hzPerBin);
  const highBin = Math.min(size / 2 - 1, Math.floor(2100 / hzPerBin));
  const classes = new Int8Array(size / 2).fill(-1);
  for (let k = lowBin; k <= highBin; k++) {
    const midi = 69 + 12 * Math.log2((k * hzPerBin) / 440);
    if (Math.abs(midi - Math.round(midi)) < 0.4) classes[k] = ((Math.round(midi) % 12) + 12) % 12;
  }
  spectra(samples, size, size, (mags) => {
    const frame = new Float64Array(12);
    let total = 0;
    for (let k = lowBin; k <= highBin; k++) {
      if (classes[k] < 0) continue;
      const e = mags[k] * mags[k];
      frame[classes[k]] += e;
      total += e;
    }
    // Each frame votes with its shape, so loud passages do not drown the rest.
    if (total > 1e-6) for (let c = 0; c < 12; c++) result[c] += Math.sqrt(frame[c] / total);
  });
  return result;
}

function correlation(a, b) {
  const n = a.length;
  const ma = a.reduce((s, v) => s + v, 0) / n;
  const mb = b.reduce((s, v) => s + v, 0) / n;
  let num = 0;
  let da = 0;
  let db = 0;
  for (let i = 0; i < n; i++) { num += (a[i] - ma) * (b[i] - mb); da += (a[i] - ma) ** 2; db += (b[i] - mb) ** 2; }
  return da && db ? num / Math.sqrt(da * db) : 0;
}

// Musical key as { tonic, mode, name, camelot, label } from chroma against the key profiles, or null.
export function detectKey(samples, sampleRate) {
  const profile = chroma(samples, sampleRate);
  if (profile.every((v) => v === 0)) return null;
  let best = null;
  for (let tonic = 0; tonic < 12; tonic++) {
    for (const [mode, weights] of [['major', MAJOR], ['minor', MINOR]]) {
      const rotated = weights.map((_, i) => weights[(i - tonic + 12) % 12]);
      const r = correlation(profile, rotated);
      if (!best || r > best.r) best = { tonic, mode, r };
    }
  }
  if (!best || best.r < 0.5) return null;
  const note = NOTES[best.tonic];
  const camelot = best.mode === 'major' ? `${CAMELOT_MAJOR[best.tonic]}B` : `${CAMELOT_MINOR[best.tonic]}A`;
  const short = best.mode === 'major' ? note : `${note}m`;
  return { tonic: note, mode: best.mode, name: `${note} ${best.mode}`, camelot, label: `${short} · ${camelot}` };
}

// Steadies the readings over the last few analyses: median tempo, most frequent key.
export class TempoKeyTracker {
  constructor(depth = 3) {
    this.depth = depth;
    this.tempos = [];
    this.keys = [];
  }

  add(tempo, key) {
    this.tempos.push(tempo);
    this.keys.push(key ? key.label : null);
    if (this.tempos.length > this.depth) this.tempos.shift();
    if (this.keys.length > this.depth) this.keys.shift();
  }

  reset() { this.tempos = []; this.keys = []; }

  get tempo() {
    const values = this.tempos.filter((v) => v !== null).sort((a, b) => a - b);
    if (values.length * 2 < this.tempos.length || !values.length) return null;
    return values[Math.floor(values.length / 2)];
  }

  get key() {
    const counts = new Map();
    for (const k of this.keys) if (k) counts.set(k, (counts.get(k) || 0) + 1);
    let best = null;
    for (const [k, c] of counts) if (!best || c > best[1] || (c === best[1] && k === this.keys.at(-1))) best = [k, c];
    return best ? best[0] : null;
  }
}
