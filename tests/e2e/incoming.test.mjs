// The DJ mid-set: the incoming track with "Accept now" and "Not this one", undo after a
// one-click removal, the keyboard shortcuts, and buttons that are off while they cannot apply.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, beforeEach, test } from 'node:test';
import { launchBrowser, needs, openControl, openPage, startFakeRecognition, startServer, waitFor } from './support.mjs';
import { synthMusic, wavBytes } from './synth.mjs';

const fixture = JSON.parse(readFileSync(new URL('../data/e2e/shazam-match.json', import.meta.url)));
// The service's answer naming this track; without pictures, so that nothing is fetched.
const answerFor = (artist, title) => ({ ...fixture, track: { ...fixture.track, key: title, title, subtitle: artist, images: {}, share: {} } });
const SAMPLE = wavBytes(synthMusic({ seconds: 2, rate: 16000 }), 16000);

let browser;
let fake;
let server;
before(async () => {
  fake = await startFakeRecognition();
  browser = await launchBrowser();
});
after(async () => { await browser.close(); await server.stop(); await fake.close(); });
beforeEach(async () => {
  if (server) await server.stop();
  server = await startServer({ env: { CORVANE_SHAZAM_URL: fake.url, CORVANE_RECOGNITION_PROVIDER: 'test' } });
});

const text = (page, selector) => page.locator(selector).first().textContent();
const live = async () => (await server.call('GET', '/api/live')).data;

// "Playing Artist — On Air" on air, and "Next Artist — Coming In" heard twice: not yet enough
// votes, and a long switch delay keeps it incoming.
async function withIncoming() {
  await server.call('POST', '/api/settings', { switch_delay_seconds: 120, minimum_display_seconds: 0 });
  await server.call('POST', '/api/manual', { artist: 'Playing Artist', title: 'On Air' });
  await server.call('POST', '/api/listening', { listening: true });
  await hear('Next Artist', 'Coming In', 2);
}

async function hear(artist, title, times) {
  fake.answer = answerFor(artist, title);
  for (let i = 0; i < times; i++) {
    const response = await fetch(`${server.base}/api/recognize`, { method: 'POST', body: SAMPLE });
    assert.equal(response.status, 200, await response.text());
  }
}

test('"Accept now" puts the incoming track on air at once, and the overlay follows', async (t) => {
  if (!(await needs(t, server, '/api/incoming/accept', '/api/live'))) return;
  await withIncoming();
  const page = await openControl(browser, server);
  const overlay = await openPage(browser, `${server.base}/overlay`, { viewport: { width: 1280, height: 720 } });
  await overlay.waitForSelector('.slot.shown .title:text("On Air")');

  await page.waitForSelector('#incoming:visible');
  assert.equal(await text(page, '#incoming-title'), 'Coming In');
  assert.equal(await text(page, '#incoming-artist'), 'Next Artist');
  assert.match(await text(page, '#incoming-votes'), /confirming 2\/4/);
  await page.getByRole('button', { name: 'Accept now' }).click();

  await page.waitForSelector('#now-title:text("Coming In")');
  await page.waitForSelector('#incoming', { state: 'hidden' });
  assert.equal(await text(page, '#status-line'), 'Incoming track accepted');
  await overlay.waitForSelector('.slot.shown .title:text("Coming In")');
  const state = await server.state();
  assert.deepEqual(state.history.map((entry) => entry.title), ['Coming In', 'On Air'], 'the played track stays in the history');
  assert.equal(state.previous_track.title, 'On Air');
  assert.deepEqual([...page.errors, ...overlay.errors], []);
});

test('"Not this one" keeps the track on air, and the candidate stays away until a retry', async (t) => {
  if (!(await needs(t, server, '/api/incoming/reject', '/api/live'))) return;
  await withIncoming();
  const page = await openControl(browser, server);
  await page.waitForSelector('#incoming:visible');
  await page.getByRole('button', { name: 'Not this one' }).click();
  await page.waitForSelector('#incoming', { state: 'hidden' });
  assert.equal(await text(page, '#now-title'), 'On Air');

  await hear('Next Artist', 'Coming In', 5);
  assert.equal((await live()).incoming, null, 'heard again, it is still ignored');
  assert.equal((await server.state()).track.title, 'On Air');
  assert.equal(await page.isHidden('#incoming'), true);

  await page.click('[data-action="retry"]');
  await page.waitForSelector('#status-line:text("Recognition refreshed")');
  await hear('Next Artist', 'Coming In', 1);
  await page.waitForSelector('#incoming:visible');
  assert.equal(await text(page, '#incoming-title'), 'Coming In');
  assert.deepEqual(page.errors, []);
});

test('the card and the status line say what is happening, and who did it', async (t) => {
  if (!(await needs(t, server, '/api/live'))) return;
  await server.call('POST', '/api/listening', { listening: true });
  const page = await openControl(browser, server);
  await page.waitForSelector('#now-title:text("No track on air")');
  assert.equal((await server.state()).transitioning, true, 'the server is searching');
  assert.equal(await page.locator('#now-flags').textContent(), '', 'no "changing track" with nothing on air');

  // Heard five times against four votes needed, with two minutes of switch delay to run.
  await withIncoming();
  await hear('Next Artist', 'Coming In', 3);
  await page.waitForSelector('#incoming:visible');
  const progress = await waitFor(async () => {
    const words = await text(page, '#incoming-votes');
    return /switching/.test(words) && words;
  }, { message: 'the wait past the votes' });
  assert.match(progress, /^confirmed — switching in (\d+) s$/);
  assert.ok(Number(/(\d+) s/.exec(progress)[1]) > 100, progress);
  assert.match(await text(page, '#now-flags'), /Changing track/i, 'the track on air is changing');

  await page.click('[data-action="remove"]');
  await page.waitForSelector('#now-title:text("No track on air")');
  assert.equal(await text(page, '#status-line'), 'Wrong ID removed — ignored until you retry recognition');
  assert.deepEqual(page.errors, []);
});

test('undo restores a removed wrong ID and a deleted history row', async (t) => {
  if (!(await needs(t, server, '/api/undo', '/api/history/delete'))) return;
  await server.call('POST', '/api/manual', { artist: 'First Artist', title: 'First Title' });
  await server.call('POST', '/api/interval');
  await server.call('POST', '/api/manual', { artist: 'Wrong Artist', title: 'Wrong Title' });
  const page = await openControl(browser, server);
  await page.waitForSelector('#now-title:text("Wrong Title")');

  await page.click('[data-action="remove"]');
  await page.waitForSelector('#now-title:text("No track on air")');
  await page.getByRole('button', { name: 'Undo' }).first().click();
  await page.waitForSelector('#now-title:text("Wrong Title")');
  await page.waitForSelector('#now-undo', { state: 'hidden' });
  let state = await server.state();
  assert.deepEqual(state.history.map((entry) => entry.title), ['Wrong Title', 'First Title']);

  const row = page.locator('#history-list .track-row', { hasText: 'First Title' });
  await row.getByRole('button', { name: 'Delete' }).click();
  await waitFor(async () => (await row.count()) === 0, { message: 'the row gone' });
  assert.match(await text(page, '#history-undo'), /First Artist — First Title/);
  await page.locator('#history-undo').getByRole('button', { name: 'Undo' }).click();
  await page.waitForSelector('#history-list .title:text("First Title")');
  state = await server.state();
  assert.deepEqual(state.history.map((entry) => entry.title), ['Wrong Title', 'First Title'], 'back in its place');
  assert.deepEqual(page.errors, []);
});

test('keyboard shortcuts press their buttons, never while typing', async (t) => {
  if (!(await needs(t, server, '/api/undo', '/api/manual'))) return;
  await server.call('POST', '/api/manual', { artist: 'Key Artist', title: 'Key Title' });
  const page = await openControl(browser, server);
  await page.waitForSelector('#now-title:text("Key Title")');
  assert.match(await text(page, '#shortcuts'), /F.*finished.*X.*remove.*U.*undo/s);

  const steps = [
    ['h', (s) => s.overlay_hidden === true, 'H hides the track on the overlay'],
    ['h', (s) => s.overlay_hidden === false, 'H shows it again'],
    ['f', (s) => s.track.source === 'unknown' && s.previous_track.title === 'Key Title', 'F: track finished'],
    ['p', (s) => s.track.title === 'Key Title', 'P restores the previous track'],
    ['x', (s) => s.track.source === 'unknown', 'X removes the wrong ID'],
    ['u', (s) => s.track.title === 'Key Title', 'U undoes the removal'],
  ];
  // A key pressed while the last action's answer is still on its way finds its button busy
  // (or no undo on offer yet): wait until the page has taken that answer in.
  const settled = (state) => page.evaluate((hidden) => document.querySelector('#now-card .busy') === null &&
    document.querySelector('#overlay-toggle').textContent.startsWith(hidden ? 'Show' : 'Hide'), Boolean(state.overlay_hidden));
  for (const [key, check, message] of steps) {
    const before = await server.state();
    await waitFor(() => settled(before), { message: `the page settled before ${key}` });
    if (key === 'u') await page.waitForSelector('#now-undo', { state: 'visible' });
    await page.keyboard.press(key);
    await waitFor(async () => check(await server.state()), { message });
  }
  await page.keyboard.press('c');
  await page.waitForSelector('#manual-form:visible');
  await page.fill('#manual-form [name="artist"]', '');
  await page.keyboard.type('fx');
  await page.waitForTimeout(500);
  assert.equal((await server.state()).track.title, 'Key Title', 'letters typed into a field are text');
  assert.equal(await page.inputValue('#manual-form [name="artist"]'), 'fx');
  assert.deepEqual(page.errors, []);
});

test('with nothing on air the buttons that need a track are disabled', async () => {
  const page = await openControl(browser, server);
  await page.waitForSelector('#now-title:text("No track on air")');
  const disabled = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#now-card [data-action], #logo-twitch')]
    .map((button) => [button.dataset.action || button.id, button.disabled])));
  assert.deepEqual(await disabled(), {
    interval: true, reset: false, remove: true, restore: true, retry: false, overlay: true, manual: false, discogs: false,
    accept: true, reject: true, 'logo-twitch': true,
  });
  assert.equal(await page.isHidden('#incoming'), true);
  await page.keyboard.press('x');
  await page.waitForTimeout(300);
  assert.equal((await server.state()).status, 'Waiting for audio', 'a disabled action does nothing by its key either');

  await server.call('POST', '/api/manual', { artist: 'Now', title: 'On Air' });
  await page.waitForSelector('#now-title:text-is("On Air")');
  const on = await disabled();
  for (const action of ['interval', 'remove', 'overlay']) assert.equal(on[action], false, `${action} once a track is on air`);
  assert.deepEqual(page.errors, []);
});
