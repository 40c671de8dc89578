// The control page mid-set, at the two window sizes DJs use: no control is ever drawn over
// by another part of the page, every control is a touch target of at least 44 px, and the
// keys line can be read from the decks.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startServer } from './support.mjs';
import { midSetSnapshot, serveSnapshot } from './snapshots.mjs';

let server;
let browser;
before(async () => { [server, browser] = await Promise.all([startServer(), launchBrowser()]); });
after(async () => { await browser.close(); await server.stop(); });

const SIZES = [[1440, 900], [1280, 720]];
// What the track card may hold: an incoming track with long names, or the correction form too.
const HOLDINGS = [
  ['an incoming track', async () => {}],
  ['an incoming track and the correction form', (page) => page.click('[data-action="manual"]')],
];

// Every visible control, scrolled into view as the DJ would scroll to it: the element found
// at its centre must be the control itself. A hidden radio or file input counts by its label.
function coveredControls() {
  const describe = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className ? `.${String(el.className).split(' ').join('.')}` : ''} "${(el.textContent || el.getAttribute('aria-label') || el.name || '').trim().slice(0, 30)}"`;
  const targetOf = (el) => (el.matches('input[type="radio"], input[type="checkbox"], input[type="file"]') && el.closest('label')) || el;
  const controls = new Set([...document.querySelectorAll('button, a[href], input, select, textarea, summary, [role="tab"]')].map(targetOf));
  const covered = [];
  const sizes = [];
  for (const control of controls) {
    if (!control.getClientRects().length || getComputedStyle(control).visibility === 'hidden') continue;
    control.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const box = control.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (!hit || !(hit === control || control.contains(hit))) covered.push(`${describe(control)} under ${hit ? describe(hit) : 'nothing'}`);
    sizes.push({ control: describe(control), width: Math.round(box.width), height: Math.round(box.height) });
  }
  return { covered, sizes };
}

for (const [width, height] of SIZES) {
  test(`${width}×${height}: no control is covered, each is at least 44 px, the keys line reads from the decks`, async () => {
    const context = await browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await serveSnapshot(page, midSetSnapshot());
    await page.goto(`${server.base}/`);
    await page.waitForSelector('#incoming:visible');
    await page.waitForSelector('#history-list .track-row');
    for (const [holding, open] of HOLDINGS) {
      await open(page);
      const seen = await page.evaluate(coveredControls);
      assert.deepEqual(seen.covered, [], `${holding}: covered controls`);
      const small = seen.sizes.filter((size) => size.width < 44 || size.height < 44);
      assert.deepEqual(small, [], `${holding}: controls under 44 px`);
      assert.ok(seen.sizes.length > 30, `${holding}: ${seen.sizes.length} controls measured`);
    }
    await page.click('[data-action="manual"]');
    await page.evaluate(() => { document.querySelector('.col-live').scrollTop = 0; document.querySelector('#now-card').scrollTop = 0; });
    // Without a track coming in, the keys line shows; its letters are larger than 12 px.
    await page.unroute('**/api/live');
    await serveSnapshot(page, { ...midSetSnapshot(), incoming: null });
    await page.waitForSelector('#shortcuts:visible');
    const sizes = await page.evaluate(() => [...document.querySelectorAll('#shortcuts, #shortcuts kbd')]
      .map((el) => parseFloat(getComputedStyle(el).fontSize)));
    assert.ok(Math.min(...sizes) >= 13.5, `keys line at ${sizes.join(', ')} px`);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
