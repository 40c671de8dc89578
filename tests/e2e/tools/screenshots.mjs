// Draws the control page and every overlay layout and interval picture into PNG files
// for a visual check: node tools/screenshots.mjs [output folder, default /tmp/corvane-shots].
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, sleep, startServer } from '../support.mjs';
import { baseSnapshot, SAMPLE_TRACK, serveBands, serveSnapshot, withTrack } from '../snapshots.mjs';

const out = process.argv[2] || '/tmp/corvane-shots';
mkdirSync(out, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();
const bands = [0.35, 0.62, 0.9, 0.78, 0.55, 0.7, 0.48, 0.6, 0.42, 0.33, 0.25, 0.15];
const full = { width: 1920, height: 1080 };

async function overlayShot(name, snapshot) {
  const context = await browser.newContext({ viewport: full });
  const page = await context.newPage();
  await serveSnapshot(page, snapshot);
  await serveBands(page, bands);
  await page.goto(`${server.base}/overlay`);
  await sleep(2200);
  await page.screenshot({ path: join(out, `overlay-${name}.png`), omitBackground: true });
  await context.close();
}

try {
  const dj = { dj_data: { bpm: 124, key: 'Am · 8A' } };
  for (const layout of ['sleeve', 'artwork', 'text']) {
    await overlayShot(layout, withTrack(SAMPLE_TRACK, { ...dj, display: { ...baseSnapshot().display, layout, show_dj_data: true } }));
  }
  await overlayShot('transitioning', withTrack(SAMPLE_TRACK, { transitioning: true }));
  await overlayShot('interval-vinyl', baseSnapshot({ display: { ...baseSnapshot().display, interval_visual: 'vinyl' } }));
  await overlayShot('interval-cdj', baseSnapshot({ display: { ...baseSnapshot().display, accent: '#ff8a3d', cdj_glow: '#31f0a0' } }));
  await overlayShot('hidden', withTrack(SAMPLE_TRACK, { overlay_hidden: true }));
  await overlayShot('long-title', withTrack({ ...SAMPLE_TRACK, artwork: null, title: 'An Extremely Long Track Title That Goes On And On (Original Extended Club Mix)', artist: 'Somebody feat. Another Person & A Third Collaborator' }));

  const history = [3, 2, 1].map((id) => ({ ...SAMPLE_TRACK, id, identified_at: `2025-01-01T2${id}:00:00.000000+00:00`, updated_at: `u${id}`, title: `Track number ${id}`, source: ['automatic', 'manual', 'discogs'][id - 1] }));
  const control = withTrack({ ...SAMPLE_TRACK, updated_at: 'u3' }, {
    history,
    previous_track: { ...SAMPLE_TRACK, title: 'Track number 2' },
    dj_data: { bpm: 124, key: 'Am · 8A' },
    status: 'Incoming track detected — confirming 2/4, 7s',
    transitioning: true,
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await serveSnapshot(page, control);
  await page.goto(`${server.base}/`);
  await sleep(1200);
  await page.screenshot({ path: join(out, 'control-history.png') });
  for (const tab of ['overlay', 'twitch', 'discogs', 'system']) {
    await page.click(`#tabs [data-tab="${tab}"]`);
    await sleep(tab === 'overlay' ? 2500 : 400);
    await page.screenshot({ path: join(out, `control-${tab}.png`) });
  }
  await context.close();

  const twitchStates = {
    authorizing: { connected: false, authorizing: true, status: 'Approve Corvane ZERA in Twitch', channel: 'djnightowl', username: '', last_activity: '', auth_url: 'https://www.twitch.tv/activate', user_code: 'KQWMPTZR' },
    connected: { connected: true, authorizing: false, status: 'Connected to #djnightowl', channel: 'djnightowl', username: 'nightowlbot', last_activity: 'viewer42: !id', auth_url: '', user_code: '' },
    retrying: { connected: false, authorizing: false, status: 'Twitch connection interrupted — retrying in 8s', channel: 'djnightowl', username: 'nightowlbot', last_activity: 'viewer42: !id', auth_url: '', user_code: '' },
  };
  for (const [name, twitch] of Object.entries(twitchStates)) {
    const twitchContext = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const twitchPage = await twitchContext.newPage();
    await serveSnapshot(twitchPage, baseSnapshot({ twitch, connections: { ...baseSnapshot().connections, twitch: twitch.connected ? 'Connected' : 'Optional' } }));
    await twitchPage.goto(`${server.base}/#twitch`);
    await sleep(800);
    await twitchPage.screenshot({ path: join(out, `control-twitch-${name}.png`) });
    await twitchContext.close();
  }

  const guide = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const guidePage = await guide.newPage();
  await serveSnapshot(guidePage, baseSnapshot({ onboarding_complete: false }));
  await guidePage.goto(`${server.base}/`);
  await sleep(800);
  await guidePage.screenshot({ path: join(out, 'control-guide.png') });
  await guide.close();
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await server.stop();
}
