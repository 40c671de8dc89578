// Turns captured PCM into the sample files the server identifies: 16 kHz mono 16-bit WAV.

const PHASES = 512;
const kernelCache = new Map();

// Windowed-sinc kernel table for one rate pair: PHASES fractional offsets, each with its taps.
function kernelTable(fromRate, toRate) {
  const key = `${fromRate}>${toRate}`;
  if (kernelCache.has(key)) return kernelCache.get(key);
  const cutoff = Math.min(1, toRate / fromRate) * 0.92;
  const half = Math.ceil(12 / cutoff);
  const taps = half * 2;
  const table = new Float32Array(PHASES * taps);
  for (let p = 0; p < PHASES; p++) {
    const frac = p / PHASES;
    let sum = 0;
    for (let k = 0; k < taps; k++) {
      const x = k - half + 1 - frac;
      const sinc = x === 0 ? 1 : Math.sin(Math.PI * cutoff * x) / (Math.PI * cutoff * x);
      const w = 0.5 + 0.5 * Math.cos((Math.PI * x) / half);
      const v = Math.abs(x) >= half ? 0 : cutoff * sinc * w;
      table[p * taps + k] = v;
      sum += v;
    }
    // Unity gain at DC for every phase, so a resampled level reads like the original.
    for (let k = 0; k < taps; k++) table[p * taps + k] /= sum || 1;
  }
  const entry = { table, taps, half };
  kernelCache.set(key, entry);
  return entry;
}

export function resample(input, fromRate, toRate) {
  if (fromRate === toRate) return Float32Array.from(input);
  const { table, taps, half } = kernelTable(fromRate, toRate);
  const ratio = fromRate / toRate;
  const length = Math.floor(input.length / ratio);
  const out = new Float32Array(length);
  const last = input.length - 1;
  for (let j = 0; j < length; j++) {
    const t = j * ratio;
    const base = Math.floor(t);
    const phase = Math.min(PHASES - 1, Math.round((t - base) * PHASES));
    const row = phase * taps;
    let acc = 0;
    const start = base - half + 1;
    if (start >= 0 && start + taps - 1 <= last) {
      for (let k = 0; k < taps; k++) acc += input[start + k] * table[row + k];
    } else {
      for (let k = 0; k < taps; k++) {
        const i = start + k;
        if (i >= 0 && i <= last) acc += input[i] * table[row + k];
      }
    }
    out[j] = acc;
  }
  return out;
}

// RIFF/WAVE file, PCM 16-bit little-endian, one channel.
export function encodeWav(samples, sampleRate) {
  const bytes = new ArrayBuffer(44 + samples.length * 2);
  const view = new DataView(bytes);
  const text = (offset, value) => { for (let i = 0; i < value.length; i++) view.setUint8(offset + i, value.charCodeAt(i)); };
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(44 + i * 2, Math.round(s < 0 ? s * 0x8000 : s * 0x7fff), true);
  }
  return new Uint8Array(bytes);
}
