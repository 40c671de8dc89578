// Synthetic music for the tests: a drum pattern at a set tempo over a chord, as PCM or WAV.
import { writeFileSync } from 'node:fs';

const NOTE_HZ = (midi) => 440 * 2 ** ((midi - 69) / 12);

// Mono float samples: a decaying kick on every beat, a hi-hat on off-beats, and a sustained chord.
export function synthMusic({ bpm = 124, chord = [57, 60, 64], seconds = 10, rate = 16000, amplitude = 0.6 } = {}) {
  const out = new Float32Array(Math.round(seconds * rate));
  const beat = 60 / bpm;
  let noise = 12345;
  const random = () => { noise = (noise * 1103515245 + 12345) & 0x7fffffff; return noise / 0x7fffffff - 0.5; };
  for (let i = 0; i < out.length; i++) {
    const t = i / rate;
    const inBeat = t % beat;
    const kick = Math.exp(-inBeat * 30) * Math.sin(2 * Math.PI * (50 + 80 * Math.exp(-inBeat * 40)) * inBeat);
    const offBeat = (t + beat / 2) % beat;
    const hat = Math.exp(-offBeat * 120) * random() * 0.5;
    let pad = 0;
    for (const midi of chord) {
      const f = NOTE_HZ(midi);
      pad += Math.sin(2 * Math.PI * f * t) + 0.3 * Math.sin(4 * Math.PI * f * t);
    }
    out[i] = amplitude * (0.55 * kick + 0.2 * hat + (0.12 * pad) / chord.length);
  }
  return out;
}

// 16-bit PCM WAV with the same samples on every channel.
export function wavBytes(samples, rate, channels = 1) {
  const data = Buffer.alloc(samples.length * 2 * channels);
  for (let i = 0; i < samples.length; i++) {
    const v = Math.round(Math.max(-1, Math.min(1, samples[i])) * 32767);
    for (let c = 0; c < channels; c++) data.writeInt16LE(v, (i * channels + c) * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8);
  header.write('fmt ', 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2 * channels, 28);
  header.writeUInt16LE(2 * channels, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

export function writeMusicWav(path, options = {}) {
  const rate = options.rate || 48000;
  writeFileSync(path, wavBytes(synthMusic({ ...options, rate }), rate, 2));
  return path;
}
