#!/usr/bin/env node
// The DJ's side of a real-time listening run: headless Chromium opens the control page with a
// mix as the fake microphone, starts listening, keeps listening for the given time, then stops.
// Prints one JSON line per event on stdout:
//   {"event":"mic","at":<unix ms when the page got the microphone: the mix's second 0>}
//   {"event":"done","recognize_posts":N,"recognize_statuses":{...},"errors":[...]}
//
//   node bench/listening/realtime_page.mjs --base http://127.0.0.1:PORT --wav MIX.wav --seconds N [--shot FILE.png]
// --shot: a screenshot of the control page just before listening stops.
import { chromium } from '../../tests/e2e/node_modules/playwright-core/index.mjs';

const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

function options() {
  const args = process.argv.slice(2);
  const opts = {};
  for (let i = 0; i < args.length; i += 2) opts[args[i].replace(/^--/, '')] = args[i + 1];
  if (!opts.base || !opts.wav || !opts.seconds) {
    console.error('usage: realtime_page.mjs --base URL --wav FILE --seconds N');
    process.exit(2);
  }
  return { base: opts.base, wav: opts.wav, seconds: Number(opts.seconds), shot: opts.shot };
}

const say = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const { base, wav, seconds, shot } = options();
  // %noloop: the mix plays once, then the microphone hears silence.
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required',
      `--use-file-for-fake-audio-capture=${wav}%noloop`],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    // The fake microphone starts the file when the page opens it: that moment is the mix's 0 s.
    await context.addInitScript(() => {
      const devices = navigator.mediaDevices;
      const open = devices.getUserMedia.bind(devices);
      devices.getUserMedia = async (constraints) => {
        const stream = await open(constraints);
        globalThis.__micOpenedAt = globalThis.__micOpenedAt || Date.now();
        return stream;
      };
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    const statuses = {};
    let posts = 0;
    page.on('response', (response) => {
      const request = response.request();
      if (request.method() === 'POST' && (request.url().endsWith('/api/recognize') || request.url().includes('/api/listen/audio'))) {
        posts++;
        statuses[response.status()] = (statuses[response.status()] || 0) + 1;
      }
    });
    await page.goto(`${base}/`);
    await page.waitForSelector('#status-line:not(:empty)');
    await page.evaluate(() => { const guide = document.getElementById('guide'); if (guide && guide.open) guide.close(); });
    await page.click('#listen-btn');
    await page.waitForFunction(() => globalThis.__micOpenedAt, null, { timeout: 30000 });
    const openedAt = await page.evaluate(() => globalThis.__micOpenedAt);
    say({ event: 'mic', at: openedAt });
    const until = openedAt + seconds * 1000;
    while (Date.now() < until) await sleep(Math.min(1000, until - Date.now()));
    if (shot) await page.screenshot({ path: shot, fullPage: true });
    await page.click('#listen-btn');
    await sleep(500);
    say({ event: 'done', recognize_posts: posts, recognize_statuses: statuses, errors });
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
