// Listening with Chromium's fake microphone fed a WAV file: level readings, tempo and key,
// the captured sound streamed in chunks, and the recognised track reaching the overlay.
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
// Tempo and key at a quick pace, so that a test sees them in a few seconds.
const quick = () => { globalThis.__corvaneAudioConfig = { analyseEverySeconds: 1.5, analyseSeconds: 8 }; };

let browser;
let fake;
let server;
before(async () => {
  fake = await startFakeRecognition(match);
  [browser, server] = await Promise.all([
    launchBrowser({ audioFile: wavPath }),
    startServer({ env: { CORVANE_SHAZAM_URL: fake.url, CORVANE_RECOGNITION_PROVIDER: 'test' } }),
  ]);
});
after(async () => {
  await browser.close();
  await server.stop();
  await fake.close();
  rmSync(folder, { recursive: true, force: true });
});

test('listening posts level readings, tempo and key, and streams the sound in chunks one at a time', async (t) => {
  if (!(await needs(t, server, '/api/listening', '/api/visualizer'))) return;
  const page = await openControl(browser, server, { init: quick });
  const readings = [];
  const chunks = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const isChunk = (request) => request.url().includes('/api/listen/audio');
  page.on('request', (request) => {
    if (request.method() !== 'POST') return;
    if (request.url().endsWith('/api/visualizer')) readings.push({ at: Date.now(), body: request.postDataJSON() });
    if (isChunk(request)) {
      const query = new URL(request.url()).searchParams;
      const body = request.postDataBuffer();
      chunks.push({ at: Number(query.get('at')), rate: Number(query.get('rate')), bytes: body ? body.length : null });
      maxInFlight = Math.max(maxInFlight, ++inFlight);
    }
  });
  const settle = (request) => { if (isChunk(request)) inFlight--; };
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

  // The chunks follow each other without a gap or an overlap: each starts where the last ended.
  await waitFor(() => chunks.length >= 6, { timeout: 30000, message: 'six chunks' });
  const rate = chunks[0].rate;
  assert.ok(rate >= 8000 && rate <= 192000, `rate ${rate}`);
  for (let i = 1; i < chunks.length; i++) {
    const before = chunks[i - 1];
    if (before.bytes !== null) assert.equal(chunks[i].at, before.at + before.bytes / 2, `chunk ${i} starts where chunk ${i - 1} ended`);
    else assert.ok(chunks[i].at > before.at);
  }
  assert.equal(maxInFlight, 1, 'at most one chunk in flight');

  await page.click('#listen-btn');
  await page.waitForSelector('#listen-btn:text("Start listening")');
  await waitFor(async () => (await server.state()).listening === false, { message: 'listening off' });
  assert.deepEqual(page.errors, []);
});

test('a track the service names from the stream ends up on the overlay, and the panel says who named it', async (t) => {
  if (!(await needs(t, server, '/api/listening', '/api/listen/audio'))) return;
  if (await server.has('/api/settings')) await server.call('POST', '/api/settings', { switch_delay_seconds: 0, minimum_display_seconds: 0 });
  const overlay = await openPage(browser, `${server.base}/overlay`);
  const page = await openControl(browser, server, { init: quick });
  await page.click('#listen-btn');
  const title = match.track.title;
  await waitFor(() => overlay.evaluate((wanted) => document.querySelector('.slot.shown .title')?.textContent === wanted, title),
    { timeout: 30000, message: 'the recognised track on the overlay' });
  assert.equal(await overlay.evaluate(() => document.querySelector('.slot.shown .artist').textContent), match.track.subtitle);
  await page.waitForSelector(`#now-title:text("${title}")`);
  assert.ok(fake.requests >= 1, 'the recognition service was asked');
  assert.ok(fake.requests <= 4, `the service is asked rarely (${fake.requests} requests)`);
  assert.match(await page.textContent('#answer-readout'), /Recognition service|Learned/);
  assert.match(await page.textContent('#budget-readout'), /^\d+ of 120$/);
  await page.click('#listen-btn');
  assert.deepEqual([...page.errors, ...overlay.errors], []);
});
