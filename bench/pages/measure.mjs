#!/usr/bin/env node
// What the two pages cost the browser at empty data and at the data file's limits
// (200 history entries, 100 saved sets of 200 tracks, 500 vinyl entries).
//
// For each program given (name=path to corvane-live, its static/ beside it) and each data
// case, it starts the program headless on a free loopback port with a data folder of its
// own, sets a track on air, then opens the overlay and the control page in a fresh headless
// Chromium for a window of N seconds each and prints:
//   - Chromium's CPU share: utime+stime of all its processes (from /proc) over the window,
//     as a percentage of one core; the window starts just before the page is opened; also
//     for the window's second half alone, what the page costs once it has loaded;
//   - bytes fetched by the page in that window (CDP Network.loadingFinished, headers included);
//   - page elements at the end of the window;
//   - control page only: the time from navigation until the track on air is painted, and
//     the time from a click until the frame that shows its answer (opening the Saved sets
//     tab, expanding a saved set, opening a history row's correction form).
// Programs run alternately, case by case, so their figures come from the same conditions.
//
//   node bench/pages/measure.mjs [--seconds 20] [--rounds 1] [--only overlay|control]
//        [--data empty,full] [name=build/corvane-live ...]
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../tests/e2e/node_modules/playwright-core/index.mjs';

const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const TICKS_PER_SECOND = 100;  // USER_HZ on Linux
const ON_AIR = { artist: 'Measure Artist', title: 'The Track On Air' };
const CLICK_WAIT_MS = 60000;

function options() {
  const args = process.argv.slice(2);
  const opts = { seconds: 20, rounds: 1, pages: ['overlay', 'control'], data: ['empty', 'full'], programs: [] };
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--seconds') opts.seconds = Number(args[++i]);
    else if (arg === '--rounds') opts.rounds = Number(args[++i]);
    else if (arg === '--only') opts.pages = [args[++i]];
    else if (arg === '--data') opts.data = args[++i].split(',');
    else if (arg.includes('=')) {
      const [name, path] = arg.split('=');
      opts.programs.push({ name, path });
    } else throw new Error(`unknown argument ${arg}`);
  }
  if (!opts.programs.length) opts.programs.push({ name: 'build', path: 'build/corvane-live' });
  return opts;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The data file at its limits, the same as the hostile-request script's.
function fullData() {
  const track = (i) => ({
    artist: `Artist Number ${i}`, title: `A Fairly Typical Track Title (Extended Mix) ${i}`,
    artwork: `https://images.example/covers/${i}/400x400cc.jpg`, source: 'automatic',
    updated_at: '2026-12-15T21:04:05.123456+00:00', id: i, identified_at: '2026-12-15T21:04:05.123456+00:00',
  });
  const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));
  return {
    version: 5,
    history: range(200, track),
    saved_sets: range(100, (s) => ({
      id: s + 1, name: `Saturday set ${s}`, created_at: '2026-12-15T21:04:05.123456+00:00',
      tracks: range(200, (i) => track(1000 + s * 200 + i)),
    })),
    vinyl_library: range(500, (i) => ({ ...track(i), discogs_release_id: 100000 + i, discogs_label: 'Label', discogs_year: 1999 })),
    onboarding_complete: true,
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startProgram(binary, data) {
  const dataDir = mkdtempSync(join(tmpdir(), 'corvane-pages-'));
  if (data === 'full') writeFileSync(join(dataDir, 'track-history.json'), JSON.stringify(fullData()));
  const port = await freePort();
  const nowhere = 'http://127.0.0.1:9';
  const child = spawn(binary, ['--headless'], {
    env: {
      ...process.env, CORVANE_PORT: String(port), CORVANE_DATA_DIR: dataDir, CORVANE_RECOGNITION_PROVIDER: 'test',
      CORVANE_SHAZAM_URL: nowhere, CORVANE_UPDATE_MANIFEST: `${nowhere}/none`, CORVANE_DISCOGS_API_URL: nowhere,
      CORVANE_DISCOGS_WEB_URL: nowhere, CORVANE_API_BASE: nowhere, CORVANE_TWITCH_ID_URL: nowhere,
      CORVANE_TWITCH_API_URL: nowhere, CORVANE_TWITCH_CHAT_URL: 'ws://127.0.0.1:9',
    },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const base = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill('SIGKILL');
      await new Promise((resolve) => child.once('exit', resolve));
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  for (let i = 0; i < 300; i++) {
    try {
      if ((await fetch(`${base}/api/state`)).ok) break;
    } catch { /* not up yet */ }
    await sleep(100);
  }
  const post = (path, body) => fetch(`${base}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}) });
  await post('/api/onboarding/complete');
  await post('/api/manual', ON_AIR);
  return { base, pid: child.pid, stop };
}

// --- CPU time of a process tree, from /proc ----------------------------------------------

function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      table.set(Number(name), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch { /* ended meanwhile */ }
  }
  return table;
}

// Ticks of every process below `root`, per pid (so processes that end or start inside the
// window count only for their part of it).
function treeTicks(root) {
  const table = processTable();
  const below = new Map();
  const children = new Map();
  for (const [pid, info] of table) {
    if (!children.has(info.ppid)) children.set(info.ppid, []);
    children.get(info.ppid).push(pid);
  }
  const walk = (pid) => {
    below.set(pid, table.get(pid)?.ticks || 0);
    for (const child of children.get(pid) || []) walk(child);
  };
  walk(root);
  return below;
}

function ticksBetween(before, after) {
  let total = 0;
  for (const [pid, ticks] of after) total += ticks - (before.get(pid) || 0);
  return total;
}

// --- the browser --------------------------------------------------------------------------

async function launch() {
  // Only loopback resolves: the data's cover addresses must not leave the machine.
  const server = await chromium.launchServer({
    executablePath: CHROMIUM, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  const browser = await chromium.connect(server.wsEndpoint());
  return { browser, pid: server.process().pid, close: async () => { await browser.close(); await server.close(); } };
}

// Records, from the first script on, when the track on air is first painted.
function watchTrack(title) {
  const check = () => {
    const el = document.getElementById('now-title');
    if (el && el.textContent === title) window.__trackShownAt = performance.now();
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}

// Milliseconds from a real click on `selector` to the first frame in which `ready` matches
// (the click's own event time, so time spent waiting for a busy page counts).
async function timeClick(page, selector, ready) {
  await page.waitForSelector(selector, { timeout: CLICK_WAIT_MS });
  await page.evaluate((readySelector) => {
    window.__clickAt = null;
    window.__readyAt = null;
    document.addEventListener('click', (event) => { window.__clickAt = event.timeStamp; }, { capture: true, once: true });
    const check = () => {
      if (window.__clickAt !== null && document.querySelector(readySelector)) window.__readyAt = performance.now();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }, ready);
  await page.click(selector, { timeout: CLICK_WAIT_MS });
  await page.waitForFunction(() => window.__readyAt !== null, null, { timeout: CLICK_WAIT_MS, polling: 50 });
  return page.evaluate(() => window.__readyAt - window.__clickAt);
}

async function measurePage(program, data, which, seconds) {
  const app = await startProgram(program.path, data);
  const browser = await launch();
  try {
    const context = await browser.browser.newContext({ viewport: { width: 1440, height: 900 } });
    if (which === 'control') await context.addInitScript(watchTrack, ON_AIR.title);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    let bytes = 0;
    cdp.on('Network.loadingFinished', (event) => { bytes += event.encodedDataLength; });
    await cdp.send('Network.enable');
    const url = which === 'overlay' ? `${app.base}/overlay` : `${app.base}/#history`;

    const startTicks = treeTicks(browser.pid);
    const started = Date.now();
    await page.goto(url, { waitUntil: 'commit', timeout: 60000 });
    await sleep(Math.max(0, (seconds * 1000) / 2 - (Date.now() - started)));
    const midTicks = treeTicks(browser.pid);
    const midAt = Date.now();
    await sleep(Math.max(0, seconds * 1000 - (Date.now() - started)));
    const endTicks = treeTicks(browser.pid);
    const elapsed = (Date.now() - started) / 1000;
    const windowBytes = bytes;
    const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
    const result = {
      program: program.name, data, page: which,
      cpu: (100 * ticksBetween(startTicks, endTicks)) / TICKS_PER_SECOND / elapsed,
      // The second half alone: what the page costs once it has loaded.
      cpuSteady: (100 * ticksBetween(midTicks, endTicks)) / TICKS_PER_SECOND / ((Date.now() - midAt) / 1000),
      bytes: windowBytes, elements,
    };
    if (which === 'control') {
      result.trackShown = await page.waitForFunction(() => window.__trackShownAt, null, { timeout: CLICK_WAIT_MS, polling: 100 })
        .then(() => page.evaluate(() => window.__trackShownAt)).catch(() => NaN);
      result.clickTab = await timeClick(page, '#tabs [data-tab="sets"]', '#tab-sets:not([hidden]) #sets-list details.set summary').catch(() => NaN);
      result.clickSet = await timeClick(page, '#sets-list details.set:first-child summary', '#sets-list details.set[open]:first-child .track-row').catch(() => NaN);
      await page.click('#tabs [data-tab="history"]', { timeout: CLICK_WAIT_MS }).catch(() => {});
      result.clickEdit = await timeClick(page, '#history-list .track-row:first-child button:text("Edit")', '#history-list .row-edit').catch(() => NaN);
    }
    await context.close();
    return result;
  } finally {
    await browser.close();
    await app.stop();
  }
}

// --- report -------------------------------------------------------------------------------

const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const bytesText = (n) => (n >= 1e6 ? `${(n / 1e6).toFixed(1)} MB` : `${(n / 1e3).toFixed(1)} KB`);
const msText = (n) => (Number.isFinite(n) ? (n >= 1000 ? `${(n / 1000).toFixed(2)} s` : `${n.toFixed(0)} ms`) : 'no answer');

function printTables(results, opts) {
  const groups = new Map();
  for (const r of results) {
    const key = `${r.program}|${r.page}|${r.data}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
  }
  const pick = (program, page, data, field) => median((groups.get(`${program}|${page}|${data}`) || []).map((r) => r[field]));
  console.log(`\nMedians of ${opts.rounds} round(s), ${opts.seconds} s per page, CPU in % of one core:\n`);
  console.log('| program | page | CPU empty | CPU full | CPU empty, 2nd half | CPU full, 2nd half | bytes empty | bytes full | elements empty | elements full |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  for (const { name } of opts.programs) {
    for (const page of opts.pages) {
      const cell = (data, field, fmt) => (opts.data.includes(data) ? fmt(pick(name, page, data, field)) : '—');
      const percent = (v) => `${v.toFixed(1)} %`;
      console.log(`| ${name} | ${page} | ${cell('empty', 'cpu', percent)} | ${cell('full', 'cpu', percent)} | `
        + `${cell('empty', 'cpuSteady', percent)} | ${cell('full', 'cpuSteady', percent)} | `
        + `${cell('empty', 'bytes', bytesText)} | ${cell('full', 'bytes', bytesText)} | `
        + `${cell('empty', 'elements', String)} | ${cell('full', 'elements', String)} |`);
    }
  }
  if (!opts.pages.includes('control')) return;
  console.log('\nControl page:\n');
  console.log('| program | data | track shown | click: Saved sets tab | click: expand a set | click: correct a history row |');
  console.log('|---|---|---|---|---|---|');
  for (const { name } of opts.programs) {
    for (const data of opts.data) {
      const f = (field) => msText(pick(name, 'control', data, field));
      console.log(`| ${name} | ${data} | ${f('trackShown')} | ${f('clickTab')} | ${f('clickSet')} | ${f('clickEdit')} |`);
    }
  }
}

const opts = options();
const results = [];
for (let round = 0; round < opts.rounds; round++) {
  for (const page of opts.pages) {
    for (const data of opts.data) {
      for (const program of opts.programs) {
        const r = await measurePage(program, data, page, opts.seconds);
        results.push(r);
        const extra = page === 'control'
          ? ` track ${msText(r.trackShown)}, tab ${msText(r.clickTab)}, set ${msText(r.clickSet)}, edit ${msText(r.clickEdit)}` : '';
        console.log(`round ${round + 1} ${program.name} ${page} ${data}: CPU ${r.cpu.toFixed(1)} % (2nd half ${r.cpuSteady.toFixed(1)} %), ${bytesText(r.bytes)}, ${r.elements} elements${extra}`);
      }
    }
  }
}
printTables(results, opts);
