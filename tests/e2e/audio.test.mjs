// Listening with Chromium's fake microphone fed a WAV file: level readings, tempo and key,
// recognition samples, and the recognised track reaching the overlay.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, needs, openControl, openPage, sleep, startFakeRecognition, startServer, waitFor } from './support.mjs';
import { writeMusicWav } from './synth.mjs';

const folder = mkdtempSync(join(tmpdir(), 'corvane-audio-'));
const wavPath = writeMusicWav(join(folder, 'mix.wav'), { bpm: 124, chord: [57, 60, 64], seconds: 12 });
const match = JSON.parse(readFileSync(new URL('../data/e2e/shazam-match.json', import.meta.url)));
// The server keeps a copy of the last sample it received here: the browser does not hand
// binary request bodies to the test.
const debugSample = join(folder, 'last-sample.wav');
// Short samples at a quick pace, so that a test sees several of them in a few seconds.
const quick = () => { globalThis.__corvaneAudioConfig = { sampleSeconds: 3, sampleEverySeconds: 1.5, firstSampleSeconds: 3, analyseEverySeconds: 1.5, analyseSeconds: 8 }; };

let browser;
let fake;
let server;
before(async () => {
  fake = await startFakeRecognition(match);
  [browser, server] = await Promise.all([
    launchBrowser({ audioFile: wavPath }),
    startServer({ env: { CORVANE_SHAZAM_URL: fake.url, CORVANE_RECOGNITION_PROVIDER: 'test', CORVANE_DEBUG_AUDIO_PATH: debugSample } }),
  ]);
});
after(async () => {
  await browser.close();
  await server.stop();
  await fake.close();
  rmSync(folder, { recursive: true, force: true });
});

function parseWav(bytes) {
  return {
    riff: bytes.toString('ascii', 0, 4) + bytes.toString('ascii', 8, 12),
    format: bytes.readUInt16LE(20), channels: bytes.readUInt16LE(22), rate: bytes.readUInt32LE(24), bits: bytes.readUInt16LE(34),
    dataBytes: bytes.readUInt32LE(40), size: bytes.length,
  };
}

test('listening posts level readings, tempo and key, and WAV samples one at a time', async (t) => {
  if (!(await needs(t, server, '/api/listening', '/api/visualizer'))) return;
  const page = await openControl(browser, server, { init: quick });
  const readings = [];
  const samples = [];
  let inFlight = 0;
  let maxInFlight = 0;
  page.on('request', (request) => {
    if (request.method() !== 'POST') return;
    if (request.url().endsWith('/api/visualizer')) readings.push({ at: Date.now(), body: request.postDataJSON() });
    if (request.url().endsWith('/api/recognize')) {
      samples.push(request.url());
      maxInFlight = Math.max(maxInFlight, ++inFlight);
    }
  });
  const settle = (request) => { if (request.url().endsWith('/api/recognize')) inFlight--; };
  page.on('requestfinished', settle);
  page.on('requestfailed', settle);

  await page.click('#listen-btn');
  await page.waitForSelector('#listen-btn:text("Stop listening")');
  await waitFor(async () => (await server.state()).listening === true, { message: 'listening on the server' });

  const bands = await waitFor(async () => {
    const reading = (await server.call('GET', '/api/visualizer')).data;
    return reading.active && reading.bands.some((v) => v > 0.2) && reading.bands;
  }, { message: 'active level bands on the server' });
  assert.equal(bands.length, 12);

  const start = Date.now();
  await sleep(2000);
  const recent = readings.filter((r) => r.at >= start);
  assert.ok(recent.length >= 4, `more than one reading a second (${recent.length} in 2 s)`);
  for (const { body } of recent) {
    assert.equal(body.bands.length, 12);
    assert.ok(body.level > 0.01 && body.level <= 1, `level ${body.level}`);
  }

  const dj = await waitFor(async () => {
    const data = (await server.state()).dj_data;
    return data.bpm && data.key && data;
  }, { timeout: 20000, message: 'tempo and key on the server' });
  assert.ok(Math.abs(dj.bpm - 124) <= 1, `tempo ${dj.bpm}`);
  assert.equal(dj.key, 'Am · 8A');

  if (await server.has('/api/recognize')) {
    await waitFor(() => samples.length >= 2, { timeout: 30000, message: 'two samples' });
    const wav = parseWav(readFileSync(debugSample));
    assert.deepEqual([wav.riff, wav.format, wav.channels, wav.rate, wav.bits], ['RIFFWAVE', 1, 1, 16000, 16]);
    assert.equal(wav.size, 44 + wav.dataBytes);
    assert.ok(wav.size >= 44100 && wav.size <= 5000000, `sample of ${wav.size} bytes`);
    assert.equal(maxInFlight, 1, 'at most one sample in flight');
  }

  await page.click('#listen-btn');
  await page.waitForSelector('#listen-btn:text("Start listening")');
  await waitFor(async () => (await server.state()).listening === false, { message: 'listening off' });
  assert.deepEqual(page.errors, []);
});

test('a track recognised from the samples ends up on the overlay', async (t) => {
  if (!(await needs(t, server, '/api/listening', '/api/recognize'))) return;
  if (await server.has('/api/settings')) await server.call('POST', '/api/settings', { switch_delay_seconds: 0, minimum_display_seconds: 0 });
  const overlay = await openPage(browser, `${server.base}/overlay`);
  const page = await openControl(browser, server, { init: quick });
  await page.click('#listen-btn');
  const title = match.track.title;
  await waitFor(() => overlay.evaluate((wanted) => document.querySelector('.slot.shown .title')?.textContent === wanted, title),
    { timeout: 30000, message: 'the recognised track on the overlay' });
  assert.equal(await overlay.evaluate(() => document.querySelector('.slot.shown .artist').textContent), match.track.subtitle);
  await page.waitForSelector(`#now-title:text("${title}")`);
  assert.ok(fake.requests >= 3, 'several samples went to the recognition service');
  await page.click('#listen-btn');
  assert.deepEqual([...page.errors, ...overlay.errors], []);
});
