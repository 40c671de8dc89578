// My music on the control page against the real program and real music (Debian's asc-music):
// the DJ adds a folder, watches the background indexing, sees the library's size, learns
// that the current track came from the library, and removes the folder again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, needs, openControl, startFakeRecognition, startServer, waitFor } from './support.mjs';

const MUSIC = '/usr/share/games/asc/music';

let browser;
let server;
let fake;
let scratch;
before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'corvane-e2e-music-'));
  fake = await startFakeRecognition();
  server = await startServer({ env: { CORVANE_SHAZAM_URL: fake.url } });
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
  await server.stop();
  await fake.close();
  rmSync(scratch, { recursive: true, force: true });
});

// Ten seconds of a library track played 3 % fast, as the page would post it.
function excerpt() {
  const out = join(scratch, 'sample.wav');
  execFileSync('sox', ['-q', join(MUSIC, 'machine_wars.mp3'), '-r', '16000', '-c', '1', '-b', '16', out,
    'trim', '60', '10.3', 'speed', '1.03']);
  return readFileSync(out);
}

test('a folder of real music is indexed in the background and its tracks are named offline', async (t) => {
  if (!existsSync(MUSIC)) { t.skip('asc-music is not installed'); return; }
  if (!(await needs(t, server, '/api/music-library', '/api/music-library/folders'))) return;
  const page = await openControl(browser, server);
  await page.click('#tabs [data-tab="music"]');
  assert.equal(await page.isVisible('#music-empty'), true);

  await page.fill('#music-add input[name="folder"]', MUSIC);
  await page.click('#music-add button[type="submit"]');
  // The progress is visible while the three files are read, then says it finished.
  const seen = await waitFor(async () => {
    const title = await page.textContent('#music-progress-title');
    return /Indexing — [0-2] of 3 files/.test(title) ? title : null;
  }, { timeout: 30000, every: 50, message: 'the indexing progress' });
  assert.ok(await page.isVisible('#music-progress.running'), seen);
  await page.waitForSelector('#music-progress-title:text("Indexing finished")', { timeout: 120000 });
  assert.equal(await page.textContent('[data-figure="indexed"] dd'), '3 files');
  assert.equal(await page.textContent('[data-figure="errors"] dd'), '0');
  assert.equal(await page.textContent('[data-figure="tracks"] dd'), '3');
  assert.equal(await page.textContent('[data-figure="library-hours"] dd'), '18 min');
  assert.match(await page.textContent('[data-figure="size"] dd'), /^\d+(\.\d)? MB$/);
  assert.deepEqual(await page.$$eval('#music-folders .path', (els) => els.map((el) => el.textContent)), [MUSIC]);
  assert.equal(await page.textContent('#music-count'), '3');

  // Recognition picks the new library up at once: no restart, no request to the service.
  await server.call('POST', '/api/settings', { switch_delay_seconds: 0, minimum_display_seconds: 0 });
  await server.call('POST', '/api/listening', { listening: true });
  const sample = excerpt();
  for (let i = 0; i < 5; i++) {
    const response = await fetch(`${server.base}/api/recognize`, { method: 'POST', body: sample });
    assert.equal(response.status, 200);
    const answer = await response.json();
    assert.equal(answer.matched, true, JSON.stringify(answer));
    if (answer.state.track.path) break;
  }
  assert.equal(fake.requests, 0);
  await page.waitForSelector('#music-source[data-source="library"]');
  assert.match(await page.textContent('#music-source'), /came from My music at 103\.\d % speed: .*machine_wars\.mp3/);

  await page.click('#music-folders button:text("Remove")');
  await page.waitForSelector('#music-empty:visible', { timeout: 30000 });
  // The progress box tells a removal from indexing.
  await page.waitForSelector('#music-progress-title:text("Folder removed")', { timeout: 30000 });
  assert.equal(await page.$$eval('#music-progress-figures dt', (els) => els.length), 0);
  await waitFor(async () => (await page.textContent('[data-figure="tracks"] dd')) === '0', { message: 'an empty library' });
  assert.deepEqual(page.errors, []);
});

test('a folder that does not exist is refused with the reason beside the form', async (t) => {
  if (!(await needs(t, server, '/api/music-library/folders'))) return;
  const page = await openControl(browser, server);
  await page.click('#tabs [data-tab="music"]');
  await page.fill('#music-add input[name="folder"]', join(scratch, 'no-such-folder'));
  await page.click('#music-add button[type="submit"]');
  await page.waitForSelector('#music-notice[data-kind="error"]');
  assert.equal(await page.textContent('#music-notice'), 'That folder does not exist or cannot be opened');
  await page.fill('#music-add input[name="folder"]', 'Music/Promos');
  await page.click('#music-add button[type="submit"]');
  await waitFor(async () => (await page.textContent('#music-notice')).includes('full path'), { message: 'the relative-path refusal' });
  assert.deepEqual(page.errors, []);
});
