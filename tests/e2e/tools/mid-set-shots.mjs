// Draws what a DJ and a viewer see mid-set, from hand-made snapshots: the control page at
// 1440 × 900 and 1280 × 720 with long names and an incoming track (as opened, and with the
// live column scrolled to its end), and the overlay at 720p over a bright picture (the
// interval with tempo and key, and a 90-character title), and the tracklist export of a
// history kept across two evenings:
// node tools/mid-set-shots.mjs [output folder, default /tmp/corvane-shots] [file name prefix].
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, sleep, startServer } from '../support.mjs';
import { baseSnapshot, LONG_ARTIST, midSetSnapshot, serveBands, serveSnapshot, TITLE_90, withTrack } from '../snapshots.mjs';

const out = process.argv[2] || '/tmp/corvane-shots';
const prefix = process.argv[3] || '';
mkdirSync(out, { recursive: true });

// A bright stand-in for the camera picture behind the overlay: a lit, pale stage.
export const BRIGHT = 'body{background:linear-gradient(120deg,#ffffff 0%,#fff4d6 40%,#f6f8ff 70%,#ffe7b0 100%) !important}';
const bands = [0.35, 0.62, 0.9, 0.78, 0.55, 0.7, 0.48, 0.6, 0.42, 0.33, 0.25, 0.15];

const server = await startServer();
const browser = await launchBrowser();

async function controlShots() {
  for (const [width, height] of [[1440, 900], [1280, 720]]) {
    const context = await browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    await serveSnapshot(page, midSetSnapshot());
    await page.goto(`${server.base}/`);
    await page.waitForSelector('#incoming:visible');
    await page.evaluate(() => { const guide = document.getElementById('guide'); if (guide.open) guide.close(); });
    await sleep(600);
    await page.screenshot({ path: join(out, `${prefix}control-incoming-${width}x${height}.png`) });
    await page.evaluate(() => { const column = document.querySelector('.col-live'); column.scrollTop = column.scrollHeight; });
    await sleep(300);
    await page.screenshot({ path: join(out, `${prefix}control-incoming-scrolled-${width}x${height}.png`) });
    await context.close();
  }
}

async function overlayShot(name, snapshot) {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 2 / 3 });
  const page = await context.newPage();
  await serveSnapshot(page, snapshot);
  await serveBands(page, bands);
  await page.goto(`${server.base}/overlay`);
  await page.addStyleTag({ content: BRIGHT });
  await sleep(2500);
  await page.screenshot({ path: join(out, `${prefix}overlay-${name}-720p.png`) });
  await context.close();
}

// The history of two evenings, two days apart, as the data file keeps it.
async function tracklistShot() {
  const entry = (id, artist, title, at) => ({ id, artist, title, artwork: null, source: 'automatic', updated_at: at, identified_at: at, started_at: at });
  const history = [
    entry(1, 'Larry Heard', 'Can You Feel It', '2026-12-15T21:00:00.000000+00:00'),
    entry(2, 'Robert Hood', 'Minus', '2026-12-15T21:05:00.000000+00:00'),
    entry(3, 'Jeff Mills', 'The Bells', '2026-12-15T21:10:00.000000+00:00'),
    entry(4, 'Kerri Chandler', 'Atmosphere', '2026-12-17T21:00:00.000000+00:00'),
    entry(5, 'Moodymann', 'Black Mahogani', '2026-12-17T21:06:06.000000+00:00'),
    entry(6, 'Floorplan', 'Tell You No Lie', '2026-12-17T21:12:00.000000+00:00'),
  ];
  const dataDir = mkdtempSync(join(tmpdir(), 'corvane-shots-'));
  writeFileSync(join(dataDir, 'track-history.json'), JSON.stringify({ history, next_history_id: 7, saved_sets: [], next_set_id: 1, onboarding_complete: true }));
  const own = await startServer({ dataDir });
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'en-GB', timezoneId: 'Europe/Berlin' });
    const page = await context.newPage();
    await page.goto(`${own.base}/#history`);
    await page.waitForSelector('#history-list .track-row');
    await page.click('#history-export-toggle');
    await sleep(1500);
    await page.screenshot({ path: join(out, `${prefix}control-tracklist-two-evenings-1440x900.png`) });
    await context.close();
  } finally {
    await own.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

try {
  await controlShots();
  await tracklistShot();
  const display = { ...baseSnapshot().display, show_dj_data: true };
  const dj = { bpm: 124, key: 'Am · 8A' };
  await overlayShot('interval-footer', baseSnapshot({ display, dj_data: dj, listening: true }));
  await overlayShot('title-90', withTrack({ artist: LONG_ARTIST, title: TITLE_90, artwork: null, source: 'automatic', updated_at: 'x' }, { display, dj_data: dj }));
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await server.stop();
}
