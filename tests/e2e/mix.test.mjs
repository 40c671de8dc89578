// A DJ's mix of two tracks of the DJ's own music as the fake microphone, with the program's
// default settings: the overlay names the first track within seconds of listening and
// switches to the second soon after it takes over the mix, without asking the recognition
// service. Real music (Debian's asc-music), a 12 s crossfade, the second deck 3 % fast.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, needs, openControl, openPage, sleep, startFakeRecognition, startServer, waitFor } from './support.mjs';
import { wavBytes } from './synth.mjs';

const MUSIC = '/usr/share/games/asc/music';
const RATE = 16000;
const FIRST = { file: 'machine_wars.mp3', title: 'Machine Wars', from: 40, seconds: 42 };
const SECOND = { file: 'frontiers.mp3', title: 'Frontiers', from: 90, seconds: 70, speed: 1.03 };
const BLEND_FROM = 30;   // the second deck comes in
const BLEND_SECONDS = 12;
const TAKEOVER = BLEND_FROM + BLEND_SECONDS / 2;  // equal levels: from here the second leads
// The goals for library tracks: the first track on screen within 10 s of listening, a new
// one within 20 s of taking over the mix (95 % of changes; half of them within 12 s).
const FIRST_GOAL = 10;
const SWITCH_GOAL = 20;

function deck({ file, from, seconds, speed = 1 }) {
  const raw = execFileSync('sox', ['-q', join(MUSIC, file), '-t', 'raw', '-r', String(RATE), '-c', '1', '-b', '16',
    '-e', 'signed-integer', '-', 'trim', String(from), String(seconds * speed + 1), 'speed', String(speed)],
    { maxBuffer: 64 * 1024 * 1024, stdio: ['ignore', 'pipe', 'ignore'] });
  const pcm = new Int16Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 2));
  return Float32Array.from(pcm, (v) => v / 32768);
}

// The first deck alone, a linear crossfade, then the second deck alone.
function renderMix() {
  const a = deck(FIRST);
  const b = deck(SECOND);
  const total = BLEND_FROM * RATE + b.length;
  const mix = new Float32Array(total);
  const blendStart = BLEND_FROM * RATE, blendEnd = (BLEND_FROM + BLEND_SECONDS) * RATE;
  for (let i = 0; i < total; i++) {
    const fade = Math.min(1, Math.max(0, (i - blendStart) / (blendEnd - blendStart)));
    const fromA = i < a.length ? a[i] * (1 - fade) : 0;
    const fromB = i >= blendStart ? b[i - blendStart] * fade : 0;
    mix[i] = fromA + fromB;
  }
  return mix;
}

let scratch;
let browser;
let server;
let fake;
before(async () => {
  if (!existsSync(MUSIC)) return;
  scratch = mkdtempSync(join(tmpdir(), 'corvane-e2e-mix-'));
  // The DJ's folder: the two tracks named as the DJ keeps them.
  const folder = join(scratch, 'music');
  execFileSync('mkdir', ['-p', folder]);
  for (const track of [FIRST, SECOND]) copyFileSync(join(MUSIC, track.file), join(folder, `ASC - ${track.title}.mp3`));
  writeFileSync(join(scratch, 'mix.wav'), wavBytes(renderMix(), RATE));
  fake = await startFakeRecognition();
  [browser, server] = await Promise.all([
    launchBrowser({ audioFile: join(scratch, 'mix.wav') }),
    startServer({ env: { CORVANE_SHAZAM_URL: fake.url, CORVANE_RECOGNITION_PROVIDER: 'test' } }),
  ]);
  await server.call('POST', '/api/music-library/folders', { folder });
  await waitFor(async () => {
    const library = (await server.call('GET', '/api/music-library')).data;
    return library && library.tracks === 2 && !library.indexing;
  }, { timeout: 240000, every: 500, message: 'the two tracks indexed' });
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await fake?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('a mix of two library tracks: the first on screen within seconds, the second soon after it takes over', async (t) => {
  if (!existsSync(MUSIC)) { t.skip('asc-music is not installed'); return; }
  if (!(await needs(t, server, '/api/listen/audio'))) return;
  const overlay = await openPage(browser, `${server.base}/overlay`);
  const page = await openControl(browser, server);
  // The mix's second 0: the first chunk, which the page sends once it holds half a second.
  let mixStart = null;
  page.on('request', (request) => {
    if (mixStart !== null || !request.url().includes('/api/listen/audio')) return;
    if (new URL(request.url()).searchParams.get('at') === '0') mixStart = Date.now() - 500;
  });
  const shownAt = {};
  const watching = (async () => {
    while (!shownAt[SECOND.title]) {
      const title = await overlay.evaluate(() => document.querySelector('.slot.shown .title')?.textContent || '');
      if (title && !shownAt[title] && mixStart !== null) shownAt[title] = (Date.now() - mixStart) / 1000;
      await sleep(200);
    }
  })();
  await page.click('#listen-btn');
  await Promise.race([watching, sleep((TAKEOVER + SWITCH_GOAL + 15) * 1000)]);

  t.diagnostic(`on screen at mix seconds ${JSON.stringify(shownAt)}; the second took over at ${TAKEOVER}`);
  assert.deepEqual(Object.keys(shownAt), [FIRST.title, SECOND.title], `shown: ${JSON.stringify(shownAt)}`);
  assert.ok(shownAt[FIRST.title] <= FIRST_GOAL, `first track on screen after ${shownAt[FIRST.title]} s`);
  assert.ok(shownAt[SECOND.title] - TAKEOVER <= SWITCH_GOAL,
    `second track on screen ${(shownAt[SECOND.title] - TAKEOVER).toFixed(1)} s after it took over`);
  assert.equal(fake.requests, 0, 'the recognition service is not asked for the DJ\'s own music');
  assert.equal(await page.textContent('#answer-readout'), 'Your music');
  // The history dates the second track from where it came into the mix, not from its vote.
  const history = (await server.state()).history;
  const second = history.find((entry) => entry.title === SECOND.title);
  const first = history.find((entry) => entry.title === FIRST.title);
  const gap = (Date.parse(second.started_at) - Date.parse(first.started_at)) / 1000;
  assert.ok(Math.abs(gap - BLEND_FROM) <= 8, `second track started ${gap.toFixed(1)} s after the first (came in at ${BLEND_FROM} s)`);
  await page.click('#listen-btn');
  assert.deepEqual([...page.errors, ...overlay.errors], []);
});
