// A page on another origin cannot frame the control page (no invisible click-through).
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { launchBrowser, startServer, waitFor } from './support.mjs';

let server;
let browser;
let other;
before(async () => {
  [server, browser] = await Promise.all([startServer(), launchBrowser()]);
  other = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>Other site</title>
      <iframe id="control" src="${server.base}/"></iframe>
      <iframe id="overlay" src="${server.base}/overlay"></iframe>
      <iframe id="picture" src="${server.base}/static/img/mark.svg"></iframe>`);
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
});
after(async () => {
  other.close();
  await browser.close();
  await server.stop();
});

// What each frame shows: its document's element count, or null when the browser refused it.
async function framedDocuments(page) {
  const frames = page.mainFrame().childFrames();
  const result = {};
  for (const frame of frames) {
    const name = await (await frame.frameElement()).getAttribute('id');
    result[name] = await frame.evaluate(() => ({ url: location.href, controls: document.querySelectorAll('button').length, svg: !!document.querySelector('svg') }))
      .catch(() => null);
  }
  return result;
}

test('another origin cannot frame the control page or the overlay; plain files still load', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const refused = [];
  page.on('console', (message) => { if (/frame-ancestors|X-Frame-Options/i.test(message.text())) refused.push(message.text()); });
  await page.goto(`http://localhost:${other.address().port}/`);
  await page.waitForLoadState('load');
  const frames = await waitFor(async () => {
    const seen = await framedDocuments(page);
    return seen.picture && seen.picture.svg ? seen : null;
  }, { message: 'the framed picture' });
  assert.ok(frames.picture.svg, 'a file of the server loads in a frame: the test can see a loaded frame');
  for (const name of ['control', 'overlay']) {
    const shown = frames[name];
    assert.ok(!shown || (!shown.url.startsWith(server.base) && shown.controls === 0),
      `${name} page must not render inside another origin's frame: ${JSON.stringify(shown)}`);
  }
  assert.ok(refused.length >= 1, 'the browser reports the refusal');
  await context.close();
});
