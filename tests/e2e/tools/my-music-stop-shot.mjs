// Draws "My music" while a scan runs (with its "Stop scan" button) and after the DJ stopped
// it, for a visual check: node tools/my-music-stop-shot.mjs [music folder] [output folder].
import { launchBrowser, openControl, startServer, waitFor } from '../support.mjs';

const folder = process.argv[2] || '/usr/share/games/asc/music';
const outDir = process.argv[3] || '/tmp/corvane-shots';
const server = await startServer({ env: { CORVANE_SHAZAM_URL: 'http://127.0.0.1:9' } });
const browser = await launchBrowser();
try {
  const page = await openControl(browser, server);
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.click('#tabs [data-tab="music"]');
  await page.fill('#music-add input[name="folder"]', folder);
  await page.click('#music-add button[type="submit"]');
  await page.waitForSelector('#music-cancel:visible', { timeout: 60000 });
  await page.screenshot({ path: `${outDir}/my-music-scanning.png` });
  await page.click('#music-cancel');
  await waitFor(async () => !(await server.call('GET', '/api/music-library')).data.indexing,
    { timeout: 120000, every: 100, message: 'the scan to stop' });
  await page.waitForSelector('#music-problem:not(:empty)', { timeout: 30000 });
  await page.screenshot({ path: `${outDir}/my-music-stopped.png` });
  console.log(`wrote ${outDir}/my-music-scanning.png and my-music-stopped.png`);
} finally {
  await browser.close();
  await server.stop();
}
