// Tracklist export on the control page against the real server: the DJ opens a saved set's
// export panel, sets where the recording started, and copies and downloads the chapters.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, needs, startServer, waitFor } from './support.mjs';

const track = (id, artist, title, started, day = '2026-12-15') => ({
  id, artist, title, artwork: null, source: 'automatic',
  updated_at: `${day}T${started}.000000+00:00`,
  identified_at: `${day}T${started}.000000+00:00`,
  started_at: `${day}T${started}.000000+00:00`,
});

// A set recorded on 15 December 2026 from 21:00 UTC; a history kept from that evening into
// the one two days later.
const DATA = {
  history: [
    track(20, 'Larry Heard', 'Can You Feel It', '21:00:00'),
    track(21, 'Robert Hood', 'Minus', '21:05:00'),
    track(22, 'Jeff Mills', 'The Bells', '21:10:00'),
    track(23, 'Kerri Chandler', 'Atmosphere', '21:00:00', '2026-12-17'),
    track(24, 'Moodymann', 'Black Mahogani', '21:06:00', '2026-12-17'),
    track(25, 'Floorplan', 'Tell You No Lie', '21:12:00', '2026-12-17'),
  ],
  next_history_id: 30,
  saved_sets: [{
    id: 1, name: 'Friday stream', created_at: '2026-12-15T23:00:00.000000+00:00', updated_at: '2026-12-15T23:00:00.000000+00:00',
    tracks: [
      track(1, 'Kerri Chandler', 'Rain', '21:00:00'),
      track(2, 'Moodymann', 'Shades Of Jae', '21:04:30'),
      track(3, 'DJ "Q"', 'Say <Hi>', '21:09:10'),
      track(4, 'Floorplan', 'Never Grow Old', '21:14:05'),
    ],
  }],
  next_set_id: 2,
  onboarding_complete: true,
};

const FROM_FIRST_TRACK = '0:00 Kerri Chandler – Rain\n4:30 Moodymann – Shades Of Jae\n9:10 DJ "Q" – Say ‹Hi›\n14:05 Floorplan – Never Grow Old\n';
const NINETY_SECONDS_IN = '0:00 Intro\n1:30 Kerri Chandler – Rain\n6:00 Moodymann – Shades Of Jae\n10:40 DJ "Q" – Say ‹Hi›\n15:35 Floorplan – Never Grow Old\n';

let browser;
let server;
let dataDir;
before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'corvane-e2e-tracklist-'));
  writeFileSync(join(dataDir, 'track-history.json'), JSON.stringify(DATA));
  server = await startServer({ dataDir });
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
  await server.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

test('a saved set exported as YouTube chapters with the recording started 90 s before the first track', async (t) => {
  if (!(await needs(t, server, '/api/sets/1/tracklist', '/api/sets/1/tracklist/download'))) return;
  // The DJ's browser runs on New York time, where the set began at 16:00.
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'America/New_York', acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${server.base}/#sets`);
  await page.waitForSelector('#sets-list details.set');

  const set = page.locator('#sets-list details.set').first();
  await set.locator('summary').click();
  await set.getByRole('button', { name: 'Tracklist…' }).click();
  const panel = set.locator('.export-panel');
  const preview = panel.locator('.export-preview');
  const previewIs = (expected, message) => waitFor(async () => (await preview.textContent()) === expected, { message });
  await previewIs(FROM_FIRST_TRACK, 'chapters from the first track');
  assert.equal(await panel.locator('.export-file').textContent(), 'corvane-live-friday-stream-youtube-chapters.txt');

  await panel.locator('[name="first_track_at"]').fill('1:30');
  await previewIs(NINETY_SECONDS_IN, 'chapters with the offset');
  assert.deepEqual(await panel.locator('.export-notes li').allTextContents(),
    ['“Intro” added at 0:00, before the first track: YouTube\'s first chapter starts at 0:00.']);

  await panel.getByRole('button', { name: 'Copy' }).click();
  await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === NINETY_SECONDS_IN, { message: 'the chapters on the clipboard' });

  const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name: 'Download' }).click()]);
  assert.equal(download.suggestedFilename(), 'corvane-live-friday-stream-youtube-chapters.txt');
  assert.equal(readFileSync(await download.path(), 'utf8'), NINETY_SECONDS_IN);

  // The same start given as a clock time: the field opens on the first track's local start.
  await panel.locator('input[value="clock"]').check();
  const clock = panel.locator('[name="recording_started_at"]');
  assert.match(await clock.inputValue(), /^2026-12-15T16:00(:00)?$/);  // the browser drops ":00" seconds
  await previewIs(FROM_FIRST_TRACK, 'chapters from the first track\'s local start');
  await clock.fill('2026-12-15T15:58:30');
  await previewIs(NINETY_SECONDS_IN, 'chapters from a local clock time');

  // Too few chapters: the panel says why instead of showing a list.
  await panel.locator('input[value="clock"]').check();
  await clock.fill('2026-12-15T16:12:00');
  await panel.locator('.notice:text("YouTube shows chapters only when there are at least 3, each at least 10 s long: these tracks give 2")').waitFor();
  assert.equal(await panel.getByRole('button', { name: 'Download' }).isDisabled(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a history kept across two evenings says so, and the tracklist starts from the set the DJ picks', async (t) => {
  if (!(await needs(t, server, '/api/history/tracklist'))) return;
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'Europe/Berlin', locale: 'en-GB', acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${server.base}/#history`);
  await page.waitForSelector('#history-list .track-row');
  await page.click('#history-export-toggle');
  const panel = page.locator('#history-export .export-panel');
  const sets = panel.locator('.export-sets');
  await sets.waitFor();
  assert.match(await sets.textContent(), /This history spans 2 sets/);
  assert.match(await panel.locator('.export-notes li').first().textContent(), /^These tracks span 2 sets, 48 hours apart/);
  assert.match(await panel.locator('.export-preview').textContent(), /48:00:00 Kerri Chandler – Atmosphere/, 'the whole history, plainly flagged');

  const second = sets.getByRole('button', { name: /^Set 2 · Thu 17 Dec, 22:00 · Kerri Chandler — Atmosphere \(3 tracks\)$/ });
  await second.click();
  const fromSecondEvening = '0:00 Kerri Chandler – Atmosphere\n6:00 Moodymann – Black Mahogani\n12:00 Floorplan – Tell You No Lie\n';
  await waitFor(async () => (await panel.locator('.export-preview').textContent()) === fromSecondEvening, { message: 'chapters from the second evening' });
  assert.equal(await second.getAttribute('aria-pressed'), 'true');
  assert.equal(await panel.locator('[name="from_entry_id"]').inputValue(), '23');
  assert.deepEqual(await panel.locator('.export-notes li').allTextContents(), ['3 tracks before the chosen first track left out.']);
  const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name: 'Download' }).click()]);
  assert.equal(readFileSync(await download.path(), 'utf8'), fromSecondEvening);

  // Any entry can start the list: from the first evening's last track, both sets are in it again, and said so.
  await panel.locator('[name="from_entry_id"]').selectOption('22');
  await waitFor(async () => (await panel.locator('.export-preview').textContent()).startsWith('0:00 Jeff Mills – The Bells\n47:50:00 Kerri Chandler'),
    { message: 'from the chosen entry' });
  assert.match(await panel.locator('.export-notes li').first().textContent(), /^These tracks span 2 sets/);
  assert.deepEqual(errors, []);
  await context.close();
});
