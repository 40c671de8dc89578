// Draws every overlay layout with a long title and artist over a stand-in stream picture, at
// 1080p and the same frame scaled down to 720p, to judge how names wrap, shrink and scroll:
// node tools/long-names.mjs [output folder, default /tmp/corvane-shots] [file name prefix].
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, sleep, startServer } from '../support.mjs';
import { baseSnapshot, serveBands, serveSnapshot, withTrack } from '../snapshots.mjs';

const out = process.argv[2] || '/tmp/corvane-shots';
const prefix = process.argv[3] || '';
mkdirSync(out, { recursive: true });

// 70 and 40 characters: the longest names DJs report losing on screen.
export const LONG_TITLE = 'Everything We Built Came Down In One Night (Kessler Extended Club Mix)';
export const LONG_ARTIST = 'Nachtfalter & The Midnight Collective ft';
const LONGER_TITLE = `${LONG_TITLE} — Part II, Live at the Warehouse, Sunrise Edit, Bonus Reprise`;
const bands = [0.35, 0.62, 0.9, 0.78, 0.55, 0.7, 0.48, 0.6, 0.42, 0.33, 0.25, 0.15];
// A bright, busy stand-in for the camera picture behind the overlay.
const STREAM = 'body{background:linear-gradient(120deg,#2b4b6f 0%,#d9a35b 35%,#f3e7d3 55%,#4b2a55 80%,#101018 100%) !important}';

const server = await startServer();
const browser = await launchBrowser();
async function shot(name, snapshot) {
  for (const [suffix, scale] of [['1080p', 1], ['720p', 2 / 3]]) {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 }, deviceScaleFactor: scale });
    const page = await context.newPage();
    await serveSnapshot(page, snapshot);
    await serveBands(page, bands);
    await page.goto(`${server.base}/overlay`);
    await page.addStyleTag({ content: STREAM });
    await sleep(2200);
    await page.screenshot({ path: join(out, `${prefix}overlay-${name}-${suffix}.png`) });
    await context.close();
  }
}

try {
  const track = { artist: LONG_ARTIST, title: LONG_TITLE, artwork: null, source: 'automatic', updated_at: 'x' };
  const display = (layout) => ({ ...baseSnapshot().display, layout, show_dj_data: true });
  const dj = { dj_data: { bpm: 124, key: 'Am · 8A' } };
  for (const layout of ['sleeve', 'artwork', 'text']) {
    await shot(layout, withTrack({ ...track, discogs_label: 'Tresor', discogs_catno: 'TRESOR 312', discogs_year: 2019 }, { ...dj, display: display(layout) }));
  }
  await shot('scrolling', withTrack({ ...track, title: LONGER_TITLE }, { ...dj, display: display('sleeve') }));
  await shot('transitioning', withTrack(track, { ...dj, transitioning: true, display: display('artwork') }));
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await server.stop();
}
