// axe-core on every tab of the control page, with colour contrast measured: no violations.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { launchBrowser, startServer } from './support.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const TABS = ['history', 'sets', 'discogs', 'vinyl', 'music', 'overlay', 'twitch', 'system'];

let browser;
let server;
before(async () => { [server, browser] = await Promise.all([startServer(), launchBrowser()]); });
after(async () => { await browser.close(); await server.stop(); });

test('every tab of the control page passes axe, colour contrast included', async () => {
  await server.call('POST', '/api/manual', { artist: 'Nachtfalter', title: 'Schwarzlicht (Extended Mix)' });
  await server.call('POST', '/api/interval');
  await server.call('POST', '/api/manual', { artist: 'Second Artist', title: 'Second Title' });
  // The page's own policy allows no script from elsewhere: axe comes in past it, in tests only.
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, bypassCSP: true });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await page.goto(`${server.base}/`);
  await page.waitForSelector('#history-list .track-row');
  await page.evaluate(() => { const guide = document.getElementById('guide'); if (guide.open) guide.close(); });
  await page.addScriptTag({ path: axePath });
  const summary = [];
  for (const tab of TABS) {
    await page.click(`#tabs [data-tab="${tab}"]`);
    await page.waitForSelector(`#tab-${tab}:visible`);
    // Panels fade in: measure colours once the fade is over.
    await page.waitForTimeout(400);
    const result = await page.evaluate(async () => {
      const outcome = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } });
      const contrast = (list) => list.filter((rule) => rule.id === 'color-contrast').flatMap((rule) => rule.nodes);
      // Undecided only where axe cannot tell text from a symbol (one or two characters).
      const unmeasured = contrast(outcome.incomplete).map((node) => `${node.target.join(' ')}: ${(node.any[0] || {}).message}`)
        .filter((text) => !/too short/.test(text));
      return {
        violations: outcome.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`) })),
        contrastPassed: contrast(outcome.passes).length,
        contrastUnsure: contrast(outcome.incomplete).length,
        unmeasured,
      };
    });
    summary.push(`${tab}: ${result.contrastPassed} contrast checks passed, ${result.contrastUnsure} undecided (one or two characters)`);
    assert.deepEqual(result.violations, [], `${tab}: ${JSON.stringify(result.violations, null, 1)}`);
    assert.ok(result.contrastPassed > 0, `${tab}: contrast was measured`);
    assert.deepEqual(result.unmeasured, [], `${tab}: every text's contrast measured`);
  }
  console.log(summary.join('\n'));
  assert.deepEqual(page.errors, []);
  await context.close();
});
