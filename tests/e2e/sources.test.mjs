// The Sources tab against the real program: every DJ program is listed off, a switch turns
// one on and its status line follows what the program wrote, a refused change is said, and
// every control is a 44 px touch target.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, needs, openControl, startServer, waitFor } from './support.mjs';

let browser;
let server;
let scratch;
before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'corvane-e2e-sources-'));
  [server, browser] = await Promise.all([startServer({ env: { HOME: scratch } }), launchBrowser()]);
});
after(async () => {
  await browser.close();
  await server.stop();
  rmSync(scratch, { recursive: true, force: true });
});

test('a DJ program is turned on from the Sources tab and its status line follows its file', async (t) => {
  if (!(await needs(t, server, '/api/witnesses'))) return;
  const nowPlaying = join(scratch, 'NowPlaying.txt');
  writeFileSync(nowPlaying, 'Title: Strings of Life\nArtist: Rhythim Is Rhythim\n');
  // The place is set through the API (the page offers the usual place), the switch on the page.
  assert.equal((await server.call('POST', '/api/witnesses', { name: 'djay', place: nowPlaying })).status, 200);

  const page = await openControl(browser, server);
  await page.click('#tabs [data-tab="sources"]');
  await page.waitForSelector('#sources-list .source');
  const names = await page.$$eval('#sources-list .source', (rows) => rows.map((row) => row.dataset.source));
  assert.deepEqual(names, ['serato', 'virtualdj', 'djay', 'mixxx', 'broadcast']);
  assert.equal(await page.$$eval('#sources-list input:checked', (boxes) => boxes.length), 0);

  await page.click('[data-source="djay"] .switch');
  await waitFor(async () => /last track: Rhythim Is Rhythim — Strings of Life/.test(
    await page.textContent('[data-source="djay"] .source-line')), { message: 'the djay status line' });
  assert.match(await page.textContent('#sources-fusion'), /^djay Pro names Rhythim Is Rhythim — Strings of Life, not heard/);

  // The broadcast cannot go on without a password: the page says why and the switch goes back.
  await page.click('[data-source="broadcast"] .switch');
  await waitFor(async () => (await page.textContent('#sources-notice')).includes('Set a password for the broadcast first'),
    { message: 'the refusal' });
  assert.equal(await page.isChecked('[data-source="broadcast"] input'), false);

  const small = await page.$$eval('#tab-sources button, #tab-sources input, #tab-sources label.switch', (controls) =>
    controls.map((control) => (control.matches('input[type="checkbox"]') ? control.closest('label') : control))
      .map((control) => control.getBoundingClientRect())
      .filter((box) => box.width < 44 || box.height < 44).length);
  assert.equal(small, 0, 'controls under 44 px');
  assert.deepEqual(page.errors, []);
});
