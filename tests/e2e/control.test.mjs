// Control page against the real server: guide, corrections, history and sets, settings,
// logo, Twitch, Discogs, diagnostics; every refusal shown where the DJ acted.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, beforeEach, test } from 'node:test';
import { launchBrowser, needs, openControl, openPage, startServer, waitFor } from './support.mjs';
import { baseSnapshot, serveSnapshot } from './snapshots.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); await server.stop(); });
// Each test gets a fresh server; the previous one is stopped here rather than in afterEach,
// which node 20 skips for a test that skipped itself.
beforeEach(async () => {
  if (server) await server.stop();
  server = await startServer();
});

const text = (page, selector) => page.locator(selector).first().textContent();
const untilState = (check, message) => waitFor(async () => check(await server.state()), { message });

test('first-run guide: input, overlay address, connections, and completion remembered', async (t) => {
  if (!(await needs(t, server, '/api/onboarding/complete'))) return;
  const page = await openPage(browser, `${server.base}/`);
  await page.waitForSelector('#guide[open]');
  assert.match(await text(page, '#guide-steps'), /Step 1 of 3/);
  await page.click('#guide-next');
  assert.equal(await text(page, '#guide-url'), `http://127.0.0.1:${server.port}/overlay`);
  await page.click('#guide-next');
  await page.click('#guide-next');
  await page.waitForSelector('#guide:not([open])', { state: 'attached' });  // a closed dialog is hidden
  await untilState((s) => s.onboarding_complete === true, 'onboarding_complete');
  await page.reload();
  await page.waitForSelector('#status-line:not(:empty)');
  assert.equal(await page.evaluate(() => document.getElementById('guide').open), false);
  assert.deepEqual(page.errors, []);
});

test('one-click corrections drive the track on air, with refusals shown beside the buttons', async (t) => {
  if (!(await needs(t, server, '/api/manual', '/api/interval', '/api/track/restore-previous', '/api/overlay/hide'))) return;
  const page = await openControl(browser, server);
  assert.equal(await text(page, '#now-title'), 'No track on air');
  assert.equal(await page.isDisabled('[data-action="restore"]'), true);

  await page.click('[data-action="manual"]');
  await page.fill('#manual-form [name="artist"]', '   ');
  await page.fill('#manual-form [name="title"]', 'Title only');
  await page.click('#manual-form [type="submit"]');
  await page.waitForSelector('#now-notice:text("Enter both the artist and track title")');

  await page.fill('#manual-form [name="artist"]', 'Nachtfalter');
  await page.fill('#manual-form [name="title"]', 'Schwarzlicht');
  await page.click('#manual-form [type="submit"]');
  await page.waitForSelector('#now-title:text("Schwarzlicht")');
  assert.equal(await page.isHidden('#manual-form'), true);
  assert.equal(await text(page, '#status-line'), 'Track corrected manually');
  await page.waitForSelector('#history-list .track-row.current');

  await page.click('#overlay-toggle');
  await page.waitForSelector('#overlay-toggle:text("Show on overlay")');
  assert.equal((await server.state()).overlay_hidden, true);
  await page.click('#overlay-toggle');
  await page.waitForSelector('#overlay-toggle:text("Hide on overlay")');

  await page.click('[data-action="interval"]');
  await page.waitForSelector('#now-title:text("No track on air")');
  assert.match(await text(page, '#previous'), /Nachtfalter — Schwarzlicht/);
  await page.click('[data-action="restore"]');
  await page.waitForSelector('#now-title:text("Schwarzlicht")');
  assert.deepEqual(page.errors, []);
});

test('history: inline edit, delete, save as set; saved sets: rename, edit a track, delete', async (t) => {
  if (!(await needs(t, server, '/api/manual', '/api/history/update', '/api/history/delete', '/api/sets/save', '/api/sets/rename', '/api/sets/track/update', '/api/sets/delete'))) return;
  await server.call('POST', '/api/manual', { artist: 'First Artist', title: 'First Title' });
  await server.call('POST', '/api/manual', { artist: 'Second Artist', title: 'Second Title' });
  await server.call('POST', '/api/interval');
  await server.call('POST', '/api/manual', { artist: 'Third Artist', title: 'Third Title' });
  const page = await openControl(browser, server);
  const rows = page.locator('#history-list .track-row');
  await waitFor(async () => (await rows.count()) >= 2, { message: 'history rows' });

  const older = rows.filter({ hasText: 'First Title' });
  if (await older.count()) {
    await older.getByRole('button', { name: 'Edit' }).click();
    const form = page.locator('#history-list .row-edit');
    await form.locator('[name="title"]').fill('   ');
    await form.locator('[type="submit"]').click();
    await form.locator('.notice:text("Artist and track title are required")').waitFor();
    await form.locator('[name="title"]').fill('First Title (Edit)');
    await form.locator('[type="submit"]').click();
    await page.waitForSelector('#history-list .title:text("First Title (Edit)")');
  }
  const third = rows.filter({ hasText: 'Third Title' });
  await third.getByRole('button', { name: 'Delete' }).click();
  await waitFor(async () => (await rows.filter({ hasText: 'Third Title' }).count()) === 0, { message: 'row removed' });
  assert.equal(await text(page, '#now-title'), 'Third Title', 'the track stays on air');

  await page.click('#save-set-form [type="submit"]');
  await page.waitForSelector('#history-notice:text("Enter a name for this set")');
  await page.fill('#save-set-form [name="name"]', 'Friday stream');
  await page.click('#save-set-form [type="submit"]');
  await page.waitForSelector('#history-notice:text("Set \\"Friday stream\\" saved")');
  // The answer carries the live view; the emptied history follows with the next list fetch.
  await page.waitForSelector('#history-empty', { state: 'visible', timeout: 5000 });

  await page.click('#tabs [data-tab="sets"]');
  const set = page.locator('#sets-list details.set').first();
  await set.locator('summary').click();
  await set.getByRole('button', { name: 'Rename' }).click();
  await set.locator('form.inline-form [name="name"]').fill('Friday stream, part 1');
  await set.locator('form.inline-form [type="submit"]').click();
  await page.waitForSelector('.set-name:text("Friday stream, part 1")');
  const setNow = page.locator('#sets-list details.set').first();
  await setNow.locator('.track-row').first().getByRole('button', { name: 'Edit' }).click();
  await setNow.locator('.row-edit [name="artist"]').fill('Corrected Artist');
  await setNow.locator('.row-edit [type="submit"]').click();
  await page.waitForSelector('#sets-list .artist:text("Corrected Artist")');
  const saved = (await server.state()).saved_sets[0];
  assert.equal(saved.name, 'Friday stream, part 1');
  assert.equal(saved.tracks[0].artist, 'Corrected Artist');
  assert.equal(await page.locator('#sets-list a:text("Export CSV")').first().getAttribute('href'), `/api/sets/${saved.id}/export.csv`);

  // The button asks for a second click and renames itself meanwhile: hold on to the element.
  const remove = page.locator('#sets-list details.set').first().locator('.toolbar button.danger');
  await remove.click();
  await page.waitForSelector('#sets-list .toolbar button.danger:text("Click again to delete")');
  await remove.click();
  await untilState((s) => s.saved_sets.length === 0, 'the set deleted');
  await page.waitForSelector('#sets-empty:visible');
  assert.deepEqual(page.errors, []);
});

test('the page reads the live view every second and the lists again only after a list changed', async (t) => {
  if (!(await needs(t, server, '/api/live', '/api/manual', '/api/interval', '/api/overlay/hide', '/api/history/delete'))) return;
  await server.call('POST', '/api/manual', { artist: 'Older Artist', title: 'Older Title' });
  await server.call('POST', '/api/interval');
  await server.call('POST', '/api/manual', { artist: 'On Air Artist', title: 'On Air Title' });
  const page = await openControl(browser, server);
  await page.waitForSelector('#history-list .title:text("Older Title")');
  const asked = { live: 0, lists: 0 };
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (path === '/api/live') asked.live++;
    if (path === '/api/lists' || path === '/api/state') asked.lists++;
  });
  const twoPolls = async () => {
    const from = asked.live;
    await waitFor(() => asked.live >= from + 2, { message: 'two more polls' });
  };

  await twoPolls();
  assert.equal(asked.lists, 0, 'nothing changed: the live view is enough');

  await server.call('POST', '/api/overlay/hide');
  await page.waitForSelector('#overlay-toggle:text("Show on overlay")');
  await twoPolls();
  assert.equal(asked.lists, 0, 'a change outside the lists comes with the live view');

  const older = (await server.state()).history.find((entry) => entry.title === 'Older Title');
  await server.call('POST', '/api/history/delete', { id: older.id });
  await waitFor(async () => (await page.locator('#history-list .title:text("Older Title")').count()) === 0, { message: 'the deleted row gone' });
  await twoPolls();
  assert.equal(asked.lists, 1, 'a history change brings the lists once');
  assert.equal(await text(page, '#now-title'), 'On Air Title');
  assert.deepEqual(page.errors, []);
});

test('overlay settings apply at once; timing and logo refusals are shown; a logo uploads', async (t) => {
  if (!(await needs(t, server, '/api/display', '/api/settings', '/api/branding/interval-logo'))) return;
  const page = await openControl(browser, server);
  await page.click('#tabs [data-tab="overlay"]');
  await page.click('#display-form label:has([value="artwork"])');
  await untilState((s) => s.display.layout === 'artwork', 'layout artwork');
  await page.check('#display-form [name="show_dj_data"]');
  await untilState((s) => s.display.show_dj_data === true && s.display.layout === 'artwork', 'show_dj_data kept with layout');
  await page.locator('#display-form [name="accent"]').evaluate((input) => {
    input.value = '#ff8a3d';
    input.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await untilState((s) => s.display.accent.toLowerCase() === '#ff8a3d', 'accent');

  // The field's own limit stops 121 in the browser; without it the server's refusal must show.
  await page.locator('#timing-form [name="switch_delay_seconds"]').evaluate((input) => input.removeAttribute('max'));
  await page.fill('#timing-form [name="switch_delay_seconds"]', '121');
  await page.locator('#timing-form').evaluate((form) => form.requestSubmit());
  await page.waitForSelector('#timing-notice:text("Timing setting is outside the allowed range")');
  await page.fill('#timing-form [name="switch_delay_seconds"]', '15');
  await page.click('#timing-form [type="submit"]');
  await untilState((s) => s.settings.switch_delay_seconds === 15, 'timing saved');

  await page.setInputFiles('#logo-file', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a picture') });
  await page.waitForSelector('#logo-notice:text("Use a PNG, JPEG, WebP or GIF image")');
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  await page.setInputFiles('#logo-file', { name: 'logo.png', mimeType: 'image/png', buffer: png });
  await page.waitForSelector('#logo-preview img');
  assert.equal((await server.state()).branding.custom_interval_logo, true);
  if (await server.has('/api/branding/interval-logo/remove')) {
    await page.click('#logo-remove');
    await page.waitForSelector('#logo-preview img', { state: 'detached' });
  }
  assert.deepEqual(page.errors, []);
});

test('Twitch: the device code and its link show while authorizing', async () => {
  const pending = baseSnapshot({
    twitch: { connected: false, authorizing: true, status: 'Approve Corvane ZERA in Twitch', channel: 'djchannel', username: '', last_activity: '', auth_url: 'https://www.twitch.tv/activate', user_code: 'WXYZ-1234' },
  });
  const page = await openPage(browser, `${server.base}/#twitch`);
  await serveSnapshot(page, pending);
  await page.waitForSelector('#twitch-auth:visible');
  assert.equal(await text(page, '#twitch-code'), 'WXYZ-1234');
  assert.equal(await page.getAttribute('#twitch-auth-url', 'href'), 'https://www.twitch.tv/activate');
  assert.equal(await text(page, '#twitch-status'), 'Approve Corvane ZERA in Twitch');
  assert.deepEqual(page.errors, []);
});

test('Twitch: a bad channel name is refused beside the connect button', async (t) => {
  if (!(await needs(t, server, '/api/twitch/connect'))) return;
  const page = await openControl(browser, server);
  await page.click('#tabs [data-tab="twitch"]');
  await page.fill('#twitch-form [name="channel"]', 'not a channel!');
  await page.click('#twitch-form [type="submit"]');
  await page.waitForSelector('#twitch-notice:text("Enter a valid Twitch channel name")');
});

// Discogs' public API as far as the control page needs it, from the recorded answers.
async function fakeDiscogs() {
  const fixtures = new URL('../data/e2e/', import.meta.url);
  const search = readFileSync(new URL('discogs-search.json', fixtures));
  const release = readFileSync(new URL('discogs-release.json', fixtures));
  const fake = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(request.url.startsWith('/database/search') ? search : release);
  });
  await new Promise((resolve) => fake.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${fake.address().port}`, close: () => new Promise((resolve) => fake.close(resolve)) };
}

test('Discogs: search, open a release, apply a track to the current track, then remove it from My vinyl', async (t) => {
  const discogs = await fakeDiscogs();
  await server.stop();
  server = await startServer({ env: { CORVANE_DISCOGS_API_URL: discogs.url } });
  try {
    if (!(await needs(t, server, '/api/discogs/search', '/api/discogs/apply', '/api/vinyl-library/delete'))) return;
    const page = await openControl(browser, server);
    await page.click('#tabs [data-tab="discogs"]');
    await page.fill('#discogs-search [name="q"]', 'x');
    await page.click('#discogs-search [type="submit"]');
    await page.waitForSelector('#discogs-notice:text("Enter an artist, track, label or catalogue number")');
    await page.fill('#discogs-search [name="q"]', 'Nachtfalter Schwarzlicht');
    await page.click('#discogs-search [type="submit"]');
    await page.locator('#discogs-view .result-open').first().click();
    await page.waitForSelector('#discogs-view table.tracks');
    await page.locator('#discogs-view table.tracks button:text("Apply")').first().click();
    await page.waitForSelector('#discogs-view .notice:text("Current track corrected from Discogs")');
    const state = await server.state();
    assert.equal(state.track.source, 'discogs');
    assert.equal(state.vinyl_library.length, 1);
    await page.click('#tabs [data-tab="vinyl"]');
    await page.locator('#vinyl-list button:text("Delete")').click();
    await page.waitForSelector('#vinyl-empty:visible');
    assert.deepEqual(page.errors, []);
  } finally {
    await discogs.close();
  }
});

test('diagnostics view and backup link', async (t) => {
  if (!(await needs(t, server, '/api/diagnostics'))) return;
  const page = await openControl(browser, server);
  await page.click('#tabs [data-tab="system"]');
  await page.click('#diagnostics-load');
  await page.waitForSelector('#diagnostics dt:text("Recognition")');
  assert.match(await text(page, '#diagnostics'), /Corvane ZERA/);
  assert.equal(await page.getAttribute('a[href="/api/backup.json"]', 'download'), '');
});
