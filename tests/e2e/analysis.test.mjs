// The page's audio arithmetic without a browser: tempo, key, resampling and the WAV file.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bandsFromSpectrum, detectKey, detectTempo, rms, TempoKeyTracker } from '../../static/js/audio/analysis.js';
import { encodeWav, resample } from '../../static/js/audio/wav.js';
import { synthMusic } from './synth.mjs';

test('tempo is read from a drum pattern across the usual range', () => {
  for (const bpm of [70, 90, 124, 128, 140, 174]) {
    const samples = synthMusic({ bpm, seconds: 10, rate: 16000 });
    assert.equal(detectTempo(samples, 16000), bpm, `at ${bpm} BPM`);
  }
});

test('tempo is not reported for silence or for too little audio', () => {
  assert.equal(detectTempo(new Float32Array(16000 * 10), 16000), null);
  assert.equal(detectTempo(synthMusic({ seconds: 2, rate: 16000 }), 16000), null);
});

test('key is read from the chord over the drums, in name and Camelot form', () => {
  const cases = [
    [[57, 60, 64], 'Am · 8A'],
    [[60, 64, 67], 'C · 8B'],
    [[62, 65, 69], 'Dm · 7A'],
    [[55, 59, 62], 'G · 9B'],
  ];
  for (const [chord, label] of cases) {
    const key = detectKey(synthMusic({ chord, seconds: 10, rate: 16000 }), 16000);
    assert.equal(key && key.label, label, `chord ${chord}`);
  }
  assert.equal(detectKey(new Float32Array(16000 * 4), 16000), null);
});

test('the tracker steadies readings: median tempo, most frequent key, gaps tolerated', () => {
  const tracker = new TempoKeyTracker(3);
  tracker.add(124, { label: 'Am · 8A' });
  tracker.add(62, { label: 'C · 8B' });
  tracker.add(125, { label: 'Am · 8A' });
  assert.equal(tracker.tempo, 124);
  assert.equal(tracker.key, 'Am · 8A');
  tracker.add(null, null);
  tracker.add(null, null);
  assert.equal(tracker.tempo, null, 'mostly silent readings give no tempo');
});

test('resampling to 16 kHz keeps a tone and its level and removes what 16 kHz cannot hold', () => {
  for (const rate of [44100, 48000]) {
    const tone = (hz) => Float32Array.from({ length: rate * 2 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * hz * i) / rate));
    const kept = resample(tone(1000), rate, 16000);
    assert.equal(kept.length, 32000);
    assert.ok(Math.abs(rms(kept.subarray(1000, 31000)) - 0.3536) < 0.01, `1 kHz level at ${rate}`);
    const aliased = resample(tone(12000), rate, 16000);
    assert.ok(rms(aliased.subarray(1000, 31000)) < 0.02, `12 kHz filtered out at ${rate}`);
  }
});

test('the sample file is 16 kHz mono 16-bit PCM WAV, clipped at full scale', () => {
  const samples = Float32Array.from([0, 0.5, -0.5, 1.5, -1.5]);
  const bytes = Buffer.from(encodeWav(samples, 16000));
  assert.equal(bytes.toString('ascii', 0, 4), 'RIFF');
  assert.equal(bytes.readUInt32LE(4), bytes.length - 8);
  assert.equal(bytes.toString('ascii', 8, 16), 'WAVEfmt ');
  assert.deepEqual([bytes.readUInt16LE(20), bytes.readUInt16LE(22), bytes.readUInt32LE(24), bytes.readUInt16LE(34)], [1, 1, 16000, 16]);
  assert.equal(bytes.toString('ascii', 36, 40), 'data');
  assert.equal(bytes.readUInt32LE(40), 10);
  assert.deepEqual([0, 1, 2, 3, 4].map((i) => bytes.readInt16LE(44 + i * 2)), [0, 16384, -16384, 32767, -32768]);
  // An 11-second sample stays well inside the server's 44,100 to 5,000,000 byte window.
  assert.equal(encodeWav(new Float32Array(11 * 16000), 16000).length, 352044);
});

test('level bands span 40 Hz to 16 kHz: a tone lights only its own band', () => {
  const bins = 2048;
  const rate = 48000;
  const spectrum = new Float32Array(bins).fill(-120);
  const bin = Math.round(1000 / (rate / 2 / bins));
  spectrum[bin] = -25;
  const bands = bandsFromSpectrum(spectrum, rate);
  assert.equal(bands.length, 12);
  assert.equal(bands.filter((v) => v > 0).length, 1);
  assert.ok(bands[6] > 0.9, `1 kHz lands in the seventh band (800 Hz to 1.3 kHz): ${bands}`);
});
