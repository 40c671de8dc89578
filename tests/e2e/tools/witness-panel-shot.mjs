// Draws the Sources tab with every kind of DJ program at work, for a visual check:
// node tools/witness-panel-shot.mjs [output PNG]. Needs sqlite3 and ffmpeg.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { freePort, launchBrowser, openControl, startServer, waitFor } from '../support.mjs';

const out = process.argv[2] || '/tmp/corvane-shots/witness-panel.png';
mkdirSync(dirname(out), { recursive: true });
const home = mkdtempSync(join(tmpdir(), 'corvane-shot-home-'));

// Serato's history with two decks loaded, written by sqlite3 as the program would.
const serato = join(home, 'Serato', 'master.sqlite');
mkdirSync(dirname(serato), { recursive: true });
execFileSync('sqlite3', [serato, `PRAGMA journal_mode=WAL;
  CREATE TABLE history_session (id INTEGER PRIMARY KEY, start_time INTEGER, end_time INTEGER);
  CREATE TABLE history_entry (id INTEGER PRIMARY KEY, session_id INTEGER, deck INTEGER, start_time INTEGER,
    played INTEGER, artist TEXT, name TEXT, file_name TEXT);
  INSERT INTO history_session VALUES (1, 1766000000, -1);
  INSERT INTO history_entry (session_id, deck, start_time, played, artist, name) VALUES
    (1, 1, 1766000100, 1, 'Kerri Chandler', 'Rain (Original Mix)'),
    (1, 2, 1766000400, 0, 'Moodymann', 'Shades of Jae');`]);
// VirtualDJ's history folder, a day's playlist in Windows-1252.
const history = join(home, 'VirtualDJ', 'History');
mkdirSync(history, { recursive: true });
writeFileSync(join(history, '2026-12-18.m3u'), Buffer.from(
  '#EXTVDJ:<lastplaytime>1766000500</lastplaytime><artist>Beyonc\xE9</artist><title>D\xE9j\xE0 Vu</title><remix>Freemasons Club Mix</remix>\r\nC:\\Music\\deja.mp3\r\n', 'latin1'));

const server = await startServer({ env: { HOME: home } });
const browser = await launchBrowser();
const broadcastPort = await freePort();
let ffmpeg = null;
try {
  await server.call('POST', '/api/witnesses', { name: 'serato', enabled: true, place: serato });
  await server.call('POST', '/api/witnesses', { name: 'virtualdj', enabled: true, place: history });
  await server.call('POST', '/api/witnesses', { name: 'mixxx', enabled: true });
  await server.call('POST', '/api/witnesses', { name: 'broadcast', enabled: true, port: broadcastPort, password: 'hackme' });
  // A DJ program broadcasting a track, as Traktor or Mixxx would.
  ffmpeg = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-re', '-f', 'lavfi', '-i', 'sine=f=440:d=60',
    '-c:a', 'libvorbis', '-metadata', 'artist=Floorplan', '-metadata', 'title=Never Grow Old', '-content_type', 'application/ogg',
    '-f', 'ogg', `icecast://source:hackme@127.0.0.1:${broadcastPort}/live`], { stdio: 'ignore' });
  const page = await openControl(browser, server);
  await page.click('#tabs [data-tab="sources"]');
  await waitFor(async () => /Never Grow Old/.test(await page.textContent('[data-source="broadcast"] .source-line')),
    { timeout: 20000, message: 'the broadcast title' });
  await page.screenshot({ path: out, fullPage: false });
  console.log(`wrote ${out}`);
} finally {
  if (ffmpeg) ffmpeg.kill('SIGTERM');
  await browser.close();
  await server.stop();
  rmSync(home, { recursive: true, force: true });
}
