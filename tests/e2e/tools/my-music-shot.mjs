// Draws the "My music" panel while it indexes real music, for a visual check:
// node tools/my-music-shot.mjs [music folder] [output PNG].
import { launchBrowser, openControl, startServer, waitFor } from '../support.mjs';

const folder = process.argv[2] || '/usr/share/games/asc/music';
const out = process.argv[3] || '/tmp/corvane-shots/my-music-indexing.png';
const server = await startServer({ env: { CORVANE_SHAZAM_URL: 'http://127.0.0.1:9' } });
const browser = await launchBrowser();
try {
  const page = await openControl(browser, server);
  await page.click('#tabs [data-tab="music"]');
  await page.fill('#music-add input[name="folder"]', folder);
  await page.click('#music-add button[type="submit"]');
  // A few files in, so the bar and the figures have something to show.
  await waitFor(async () => {
    const status = (await server.call('GET', '/api/music-library')).data;
    return status.indexing && status.progress.files_indexed >= 3;
  }, { timeout: 120000, every: 100, message: 'a few indexed files' });
  await page.waitForTimeout(1200);
  await page.screenshot({ path: out, fullPage: false });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await server.stop();
}
