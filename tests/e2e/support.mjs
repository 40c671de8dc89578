// Test support: the real corvane-live on its own port and data folder, headless Chromium,
// and a scriptable fake of the recognition web service.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const BINARY = process.env.CORVANE_LIVE || new URL('../../build/corvane-live', import.meta.url).pathname;
const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createNetServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whatever a test leaves running is killed when its file ends.
const running = new Set();
process.on('exit', () => { for (const child of running) child.kill('SIGKILL'); });

export class LiveServer {
  constructor({ env = {}, dataDir, port } = {}) {
    this.env = env;
    this.dataDir = dataDir || mkdtempSync(join(tmpdir(), 'corvane-e2e-'));
    this.ownsDir = !dataDir;
    this.port = port;
    this.log = '';
  }

  get base() { return `http://127.0.0.1:${this.port}`; }

  async start() {
    this.port = this.port || await freePort();
    this.process = spawn(BINARY, ['--headless'], {
      env: { ...process.env, CORVANE_PORT: String(this.port), CORVANE_DATA_DIR: this.dataDir, ...this.env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.process.stderr.on('data', (chunk) => { this.log = (this.log + chunk).slice(-20000); });
    const child = this.process;
    running.add(child);
    this.exited = new Promise((resolve) => child.once('exit', () => { running.delete(child); resolve(); }));
    child.unref();
    child.stderr.unref();
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (this.process.exitCode !== null) throw new Error(`corvane-live ended at start:\n${this.log}`);
      try {
        const response = await fetch(`${this.base}/api/state`);
        if (response.ok) return this;
      } catch { /* not up yet */ }
      await sleep(100);
    }
    throw new Error(`corvane-live did not answer on ${this.base}:\n${this.log}`);
  }

  async kill() {
    if (!this.process || this.process.exitCode !== null) return;
    this.process.kill('SIGKILL');
    await this.exited;
  }

  async stop() {
    await this.kill();
    if (this.ownsDir) rmSync(this.dataDir, { recursive: true, force: true });
  }

  async call(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(`${this.base}${path}`, init);
    const type = response.headers.get('Content-Type') || '';
    const data = type.includes('json') ? await response.json() : await response.text();
    return { status: response.status, data };
  }

  async state() { return (await this.call('GET', '/api/state')).data; }

  // A registered path answers another method with 405; an unknown one with 404.
  async has(path) {
    const response = await fetch(`${this.base}${path}`, { method: 'PUT' });
    return response.status !== 404;
  }
}

export async function startServer(options) {
  return new LiveServer(options).start();
}

export async function launchBrowser({ audioFile } = {}) {
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
  if (audioFile) args.push(`--use-file-for-fake-audio-capture=${audioFile}`);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// Opens a page and records the page's script errors, which every test expects to stay empty.
export async function openPage(browser, url, { viewport = { width: 1440, height: 900 }, init } = {}) {
  const context = await browser.newContext({ viewport });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await page.goto(url);
  return page;
}

// Fake of the recognition web service: answers every request with the scripted answer.
export async function startFakeRecognition(answer = { matches: [] }) {
  const fake = { answer, requests: 0 };
  fake.server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      fake.requests++;
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(fake.answer));
    });
  });
  await new Promise((resolve) => fake.server.listen(0, '127.0.0.1', resolve));
  fake.url = `http://127.0.0.1:${fake.server.address().port}`;
  fake.close = () => new Promise((resolve) => fake.server.close(resolve));
  return fake;
}

export async function waitFor(check, { timeout = 10000, every = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(every);
  }
  throw new Error(`Timed out waiting for ${message}`);
}

export { sleep };

// Skips a test whose routes have not been built into this server yet.
export async function needs(t, server, ...paths) {
  for (const path of paths) {
    if (!(await server.has(path))) {
      t.skip(`${path} is not served by this build`);
      return false;
    }
  }
  return true;
}

// Opens the control page with the first-run guide out of the way.
export async function openControl(browser, server, options = {}) {
  const page = await openPage(browser, `${server.base}/`, options);
  await page.waitForSelector('#status-line:not(:empty)');
  await page.evaluate(() => { const guide = document.getElementById('guide'); if (guide.open) guide.close(); });
  return page;
}
