// Draws the control page's recognition panel while the recognition service refuses requests
// (HTTP 429 with an HTML body and Retry-After: 40, as the public service answers when asked
// too often): node tools/recognition-backoff-shot.mjs [output folder, default /tmp/corvane-shots].
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openControl, sleep, startServer, waitFor } from '../support.mjs';
import { writeMusicWav } from '../synth.mjs';

const out = process.argv[2] || '/tmp/corvane-shots';
mkdirSync(out, { recursive: true });
const folder = mkdtempSync(join(tmpdir(), 'corvane-shots-'));
const wav = writeMusicWav(join(folder, 'mix.wav'), { bpm: 124, chord: [57, 60, 64], seconds: 12 });

let requests = 0;
const refusing = createServer((request, response) => {
  request.resume();
  request.on('end', () => {
    requests++;
    response.writeHead(429, { 'Content-Type': 'text/html', 'Retry-After': '40' });
    response.end('<html><body><h1>429 Too Many Requests</h1></body></html>');
  });
});
await new Promise((resolve) => refusing.listen(0, '127.0.0.1', resolve));
const server = await startServer({
  env: { CORVANE_SHAZAM_URL: `http://127.0.0.1:${refusing.address().port}`, CORVANE_RECOGNITION_PROVIDER: 'test' },
});
const browser = await launchBrowser({ audioFile: wav });
try {
  await server.call('POST', '/api/onboarding/complete');
  const page = await openControl(browser, server, { viewport: { width: 1280, height: 900 } });
  await page.click('#listen-btn');
  await waitFor(async () => /limiting requests/.test(await page.textContent('#recognition-notice')),
    { timeout: 60000, message: 'the refusal on the page' });
  await sleep(3000);
  const panel = await page.$('#audio-card');
  await panel.screenshot({ path: join(out, 'recognition-panel-backing-off.png') });
  await page.screenshot({ path: join(out, 'control-backing-off-1280x900.png') });
  console.log(`service asked ${requests} time(s); notice: ${await page.textContent('#recognition-notice')}`);
  console.log(`readouts: ${(await page.$$eval('#recognition-panel dd', (els) => els.map((el) => el.textContent))).join(' | ')}`);
} finally {
  await browser.close();
  await server.stop();
  refusing.close();
  rmSync(folder, { recursive: true, force: true });
}
