// Draws the control page at 1280 × 720 while listening (fake microphone, fake recognition
// service) and while an incoming track is being confirmed:
// node tools/control-shots.mjs [output folder, default /tmp/corvane-shots] [file name prefix].
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openControl, sleep, startFakeRecognition, startServer, waitFor } from '../support.mjs';
import { writeMusicWav } from '../synth.mjs';

const out = process.argv[2] || '/tmp/corvane-shots';
const prefix = process.argv[3] || '';
mkdirSync(out, { recursive: true });
const folder = mkdtempSync(join(tmpdir(), 'corvane-shots-'));
const wav = writeMusicWav(join(folder, 'mix.wav'), { bpm: 124, chord: [57, 60, 64], seconds: 12 });
const fixture = JSON.parse(readFileSync(new URL('../../data/e2e/shazam-match.json', import.meta.url)));
const answerFor = (artist, title) => ({ ...fixture, track: { ...fixture.track, key: title, title, subtitle: artist, images: {}, share: {} } });

const fake = await startFakeRecognition(answerFor('Nachtfalter', 'Schwarzlicht (Extended Mix)'));
const server = await startServer({ env: { CORVANE_SHAZAM_URL: fake.url, CORVANE_RECOGNITION_PROVIDER: 'test' } });
const browser = await launchBrowser({ audioFile: wav });
try {
  await server.call('POST', '/api/onboarding/complete');
  for (let i = 1; i <= 24; i++) {
    await server.call('POST', '/api/manual', { artist: `Artist ${i}`, title: `Earlier track number ${i} (Original Mix)` });
    await server.call('POST', '/api/interval');
  }
  await server.call('POST', '/api/settings', { switch_delay_seconds: 120, minimum_display_seconds: 0 });
  const page = await openControl(browser, server, {
    viewport: { width: 1280, height: 720 },
    init: () => { globalThis.__corvaneAudioConfig = { sampleSeconds: 3, sampleEverySeconds: 2, firstSampleSeconds: 3, analyseEverySeconds: 1.5, analyseSeconds: 8 }; },
  });
  await page.click('#listen-btn');
  await waitFor(async () => (await server.state()).track.title === 'Schwarzlicht (Extended Mix)', { timeout: 40000, message: 'a track on air' });
  await sleep(2500);
  await page.screenshot({ path: join(out, `${prefix}control-listening-1280x720.png`) });
  fake.answer = answerFor('Kessler & The Midnight Collective', 'Everything We Built Came Down In One Night (Extended Club Mix)');
  await page.waitForSelector('#incoming:visible', { timeout: 30000 });
  await sleep(1500);
  await page.screenshot({ path: join(out, `${prefix}control-incoming-1280x720.png`) });
  await page.click('[data-action="manual"]');
  await page.setViewportSize({ width: 1440, height: 900 });
  await sleep(600);
  await page.screenshot({ path: join(out, `${prefix}control-correct-open-1440x900.png`) });
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await server.stop();
  await fake.close();
  rmSync(folder, { recursive: true, force: true });
}
