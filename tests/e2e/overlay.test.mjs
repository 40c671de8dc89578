// Overlay page: layouts, interval pictures, cross-fades, equalizer, and surviving a restart.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, sleep, startServer, waitFor } from './support.mjs';
import { baseSnapshot, SAMPLE_TRACK, serveBands, serveSnapshot, TITLE_90, withTrack } from './snapshots.mjs';

let server;
let browser;
before(async () => { [server, browser] = await Promise.all([startServer(), launchBrowser()]); });
after(async () => { await browser.close(); await server.stop(); });

const display = (changes) => ({ ...baseSnapshot().display, ...changes });
const shown = (page) => page.evaluate(() => {
  const slot = document.querySelector('.slot.shown');
  return slot && {
    mode: slot.dataset.mode,
    html: slot.innerHTML,
    card: slot.querySelector('.card')?.className || '',
    interval: slot.querySelector('.interval')?.className || '',
    title: slot.querySelector('.title')?.textContent ?? null,
    artist: slot.querySelector('.artist')?.textContent ?? null,
    release: slot.querySelector('.release')?.textContent ?? null,
    caption: slot.querySelector('.caption')?.textContent ?? null,
    dj: slot.querySelector('.dj') && !slot.querySelector('.dj').hidden ? slot.querySelector('.dj').textContent : null,
    eq: slot.querySelectorAll('.eq span').length,
  };
});

async function overlayWith(snapshot, options) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await serveSnapshot(page, snapshot);
  if (options && options.bands) await serveBands(page, options.bands, options.active !== false);
  await page.goto(`${server.base}/overlay`);
  return page;
}

test('each layout draws the track with its release line, accent colour, equalizer and tempo/key', async () => {
  let snapshot = baseSnapshot();
  const page = await overlayWith(() => snapshot);
  for (const layout of ['sleeve', 'artwork', 'text']) {
    snapshot = withTrack(SAMPLE_TRACK, {
      display: display({ layout, accent: '#ff8a3d', show_dj_data: true }),
      dj_data: { bpm: 124, key: 'Am · 8A' },
    });
    const view = await waitFor(async () => { const v = await shown(page); return v && v.card.includes(`layout-${layout}`) && v; }, { message: `${layout} view` });
    assert.equal(view.title, SAMPLE_TRACK.title);
    assert.equal(view.artist, SAMPLE_TRACK.artist);
    assert.equal(view.release, 'Tresor · TRESOR 312 · 2019');
    assert.equal(view.dj, '124 BPMAm · 8A');
    assert.equal(view.eq, 12);
  }
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--accent')), '#ff8a3d');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('tempo/key stay off unless switched on; no equalizer when it is switched off', async () => {
  const page = await overlayWith(withTrack(SAMPLE_TRACK, {
    display: display({ show_dj_data: false, equalizer: false }), dj_data: { bpm: 124, key: '8A' },
  }));
  const view = await waitFor(async () => { const v = await shown(page); return v && v.mode === 'track' && v; });
  assert.equal(view.dj, null);
  assert.equal(view.eq, 0);
  await page.context().close();
});

test('interval pictures: vinyl, CDJ with its glow, the custom logo, and ID — ID for a hidden or unidentified track', async () => {
  const logo = '/api/branding/interval-logo?v=42';
  const cases = [
    ['vinyl', baseSnapshot({ display: display({ interval_visual: 'vinyl' }) }), 'visual-vinyl', null],
    ['cdj', baseSnapshot({ display: display({ interval_visual: 'cdj', cdj_glow: '#31f0a0' }) }), 'visual-cdj', null],
    ['logo', baseSnapshot({ branding: { custom_interval_logo: true, saved_custom_interval_logo: true, interval_logo_url: logo } }), 'visual-logo', null],
    ['hidden', withTrack(SAMPLE_TRACK, { overlay_hidden: true }), 'visual-cdj', 'ID — ID'],
    ['unidentified', baseSnapshot({ track: { ...baseSnapshot().track, source: 'unidentified' } }), 'visual-cdj', 'ID — ID'],
  ];
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  let snapshot = withTrack();
  const page = await overlayWith(() => snapshot);
  await page.route('**/api/branding/interval-logo*', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: png }));
  for (const [name, next, visual, caption] of cases) {
    snapshot = next;
    const view = await waitFor(async () => {
      const v = await shown(page);
      return v && v.mode !== 'track' && v.interval.includes(visual) && v.caption === caption && v;
    }, { message: name });
    assert.ok(!view.html.includes(SAMPLE_TRACK.artist), `${name}: no track details while hidden`);
    if (name === 'cdj') assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--glow')), '#31f0a0');
    if (name === 'logo') assert.ok((await page.evaluate(() => document.querySelector('.slot.shown .logo img').src)).endsWith(logo));
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a new track fades in after the old one has faded out: never both at once, and the old view is cleared', async () => {
  let snapshot = withTrack({ ...SAMPLE_TRACK, title: 'First Track', artist: 'First Artist' });
  const page = await overlayWith(() => snapshot);
  await waitFor(async () => (await shown(page))?.title === 'First Track' &&
    page.evaluate(() => getComputedStyle(document.querySelector('.slot.shown')).opacity === '1'), { message: 'first track fully in' });
  snapshot = withTrack({ ...SAMPLE_TRACK, title: 'Second Track', artist: 'Second Artist', updated_at: 'later' });
  const seen = [];
  const deadline = Date.now() + 4000;
  while (Date.now() < deadline) {
    seen.push(await page.evaluate(() => [...document.querySelectorAll('.slot')].map((slot) => ({
      shown: slot.classList.contains('shown'),
      pair: `${slot.querySelector('.title')?.textContent}|${slot.querySelector('.artist')?.textContent}`,
      opacity: Number(getComputedStyle(slot).opacity),
    }))));
    await sleep(50);
  }
  for (const slots of seen) {
    for (const slot of slots) assert.ok(['First Track|First Artist', 'Second Track|Second Artist', 'undefined|undefined'].includes(slot.pair), slot.pair);
    const drawn = slots.filter((slot) => slot.pair !== 'undefined|undefined' && slot.opacity > 0.02);
    assert.ok(drawn.length <= 1, `old and new names never show together: ${JSON.stringify(slots)}`);
  }
  const last = seen.at(-1);
  assert.deepEqual(last.map((s) => s.pair).sort(), ['Second Track|Second Artist', 'undefined|undefined']);
  const fading = (pair) => seen.some((slots) => slots.some((s) => s.pair === pair && s.opacity > 0.05 && s.opacity < 0.95));
  assert.ok(fading('First Track|First Artist') && fading('Second Track|Second Artist'), 'the old one fades out, the new one fades in');
  await page.context().close();
});

test('text from outside services is drawn as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__owned=1">';
  const page = await overlayWith(withTrack({ ...SAMPLE_TRACK, title: evil, artist: '<b>bold</b>', artwork: 'javascript:window.__owned=2' }));
  const view = await waitFor(async () => { const v = await shown(page); return v && v.mode === 'track' && v; });
  assert.equal(view.title, evil);
  assert.equal(view.artist, '<b>bold</b>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.slot b, .slot img[src="x"], .slot img[src^="javascript"]').length), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await page.context().close();
});

test('the transition shows while a new track is being confirmed', async () => {
  let snapshot = withTrack(SAMPLE_TRACK, { transitioning: false });
  const page = await overlayWith(() => snapshot);
  await waitFor(async () => (await shown(page))?.mode === 'track');
  assert.equal(await page.evaluate(() => document.getElementById('stage').classList.contains('transitioning')), false);
  snapshot = withTrack(SAMPLE_TRACK, { transitioning: true });
  await waitFor(() => page.evaluate(() => document.getElementById('stage').classList.contains('transitioning')), { message: 'transition' });
  await waitFor(() => page.evaluate(() => Number(getComputedStyle(document.querySelector('.slot.shown .incoming')).opacity) > 0.9),
    { message: 'the incoming notice to show' });
  await page.context().close();
});

test('equalizer bars follow the level bands and rest when the reading is not active', async () => {
  const bands = [1, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1, 0, 0];
  const page = await overlayWith(withTrack(), { bands });
  const scales = () => page.evaluate(() => [...document.querySelectorAll('.slot.shown .eq span')]
    .map((bar) => new DOMMatrix(getComputedStyle(bar).transform).d));
  const live = await waitFor(async () => { const s = await scales(); return s.length === 12 && s[0] > 0.9 && s; }, { message: 'bars up' });
  assert.ok(live[0] > live[5] && live[5] > live[10], `bars follow the bands: ${live}`);
  await page.unroute('**/api/visualizer');
  await serveBands(page, bands, false);
  await waitFor(async () => (await scales()).every((v) => v < 0.12), { message: 'bars at rest' });
  await page.context().close();
});

test('the overlay keeps its last frame while the app is away and carries on after it restarts', async () => {
  const own = await startServer();
  try {
    const page = await openPage(browser, `${own.base}/overlay`);
    await waitFor(async () => (await shown(page))?.mode === 'interval', { message: 'first frame' });
    const before = await shown(page);
    await own.kill();
    await sleep(3500);
    const during = await shown(page);
    assert.equal(during.html, before.html, 'the last good frame stays');
    await own.start();
    const replies = [];
    // The overlay polls the live view (the full snapshot on a program without it); the restarted
    // program may find that view unchanged (304): an answer is what counts.
    page.on('response', (response) => { if (/\/api\/(live|state)$/.test(response.url())) replies.push(response.status()); });
    await waitFor(() => replies.some((status) => status === 200 || status === 304), { timeout: 12000, message: 'polling to resume' });
    if (await own.has('/api/manual')) {
      await own.call('POST', '/api/manual', { artist: 'Back Again', title: 'After Restart' });
      await waitFor(async () => (await shown(page))?.title === 'After Restart', { message: 'new track after restart' });
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await own.stop();
  }
});

// Sizes are read at 1080p, where 1 rem is 16 px; a stream scaled to 720p shows two thirds.
test('long names are never cut: they wrap, shrink within limits, take a third line, then scroll; no text under 18 px', async () => {
  const title70 = 'Everything We Built Came Down In One Night (Kessler Extended Club Mix)';
  const artist40 = 'Nachtfalter & The Midnight Collective ft';
  const cases = [
    ['sleeve', title70, 'wrapped'],
    ['artwork', title70, 'wrapped'],
    ['text', title70, 'wrapped'],
    ['sleeve', TITLE_90, 'wrapped'],
    ['artwork', `${title70} — Part II, Live at the Warehouse, Sunrise Edit`, 'wrapped'],
    ['sleeve', `${title70} — Part II, Live at the Warehouse, Sunrise Edit, Bonus Reprise — Part III, Live at the Warehouse, Sunrise Edit, Bonus Reprise`, 'scrolling'],
  ];
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const page = await context.newPage();
  let snapshot = baseSnapshot();
  await serveSnapshot(page, () => snapshot);
  await page.goto(`${server.base}/overlay`);
  for (const [layout, title, fit] of cases) {
    snapshot = withTrack({ ...SAMPLE_TRACK, title, artist: artist40 }, {
      display: display({ layout, show_dj_data: true }), dj_data: { bpm: 124, key: 'Am · 8A' }, transitioning: true,
    });
    await waitFor(async () => (await shown(page))?.title === title && (await shown(page)).card.includes(`layout-${layout}`), { message: `${layout}: ${fit}` });
    const seen = await page.evaluate(() => {
      const slot = document.querySelector('.slot.shown');
      const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
      const titleEl = slot.querySelector('.title');
      const artistEl = slot.querySelector('.artist');
      const lineHeight = parseFloat(getComputedStyle(titleEl).lineHeight);
      const texts = [...slot.querySelectorAll('*')].filter((el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()));
      return {
        fit: titleEl.dataset.fit,
        titleSize: parseFloat(getComputedStyle(titleEl).fontSize),
        titleLines: Math.round(titleEl.getBoundingClientRect().height / lineHeight),
        artistCut: artistEl.scrollWidth > artistEl.clientWidth + 1 || artistEl.scrollHeight > artistEl.clientHeight + 1,
        smallest: Math.min(...texts.map((el) => parseFloat(getComputedStyle(el).fontSize))),
        card: box(slot.querySelector('.card')),
        text: box(slot.querySelector('.text')),
        running: titleEl.querySelector('.run') ? getComputedStyle(titleEl.querySelector('.run')).animationName : '',
        mask: getComputedStyle(titleEl).maskImage || getComputedStyle(titleEl).webkitMaskImage,
      };
    });
    assert.equal(seen.fit, fit, layout);
    assert.ok(seen.titleSize >= 36, `${layout}: title ${seen.titleSize} px`);
    assert.ok(seen.smallest >= 18, `${layout}: smallest text ${seen.smallest} px`);
    assert.equal(seen.artistCut, false, `${layout}: the artist is shown whole`);
    assert.ok(seen.text.right <= seen.card.right && seen.text.bottom <= seen.card.bottom, `${layout}: the card holds its text`);
    if (fit === 'wrapped') {
      assert.ok(seen.titleLines <= 3, `${layout}: ${seen.titleLines} lines`);
      continue;
    }
    assert.equal(seen.running, 'run', 'a title too long for three lines runs');
    const clear = 'rgba(0, 0, 0, 0)';
    assert.ok(seen.mask.startsWith(`linear-gradient(90deg, ${clear}`) && seen.mask.endsWith(`${clear})`), `both edges fade: ${seen.mask}`);
    // The left edge fades only once the run has left its start: the first letters are read
    // whole. Both animations are set to the same moment: at the start, and half-way.
    const fadeAt = (share) => page.evaluate((part) => {
      const titleEl = document.querySelector('.slot.shown .title');
      for (const animation of titleEl.getAnimations({ subtree: true })) {
        const { delay, duration } = animation.effect.getComputedTiming();
        animation.pause();
        animation.currentTime = delay + duration * part;
      }
      return {
        fade: parseFloat(getComputedStyle(titleEl).getPropertyValue('--fade-left')),
        moved: new DOMMatrix(getComputedStyle(titleEl.querySelector('.run')).transform).m41,
      };
    }, share);
    const start = await fadeAt(0);
    assert.deepEqual(start, { fade: 0, moved: 0 }, 'no left fade before the run moves');
    const halfway = await fadeAt(0.5);
    assert.ok(halfway.moved < -100 && halfway.fade >= 30, `the left edge fades once the run moves: ${JSON.stringify(halfway)}`);
  }
  await context.close();
});

// Relative luminance and contrast ratio as WCAG defines them, of CSS rgb()/rgba() colours.
const channels = (css) => css.match(/[\d.]+/g).map(Number);
const luminance = ([r, g, b]) => [r, g, b].map((c) => c / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
  .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
const over = ([r, g, b, a = 1], [br, bg, bb]) => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a)];
const contrast = (a, b) => { const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };

test('interval footer: equalizer and tempo/key inside the frame, the chips readable over a bright picture', async () => {
  // White, and the brightest colours of a lit stage picture.
  const pictures = [[255, 255, 255], [255, 244, 214], [255, 231, 176], [246, 248, 255]];
  const cases = [
    ['cdj interval', baseSnapshot({ display: display({ show_dj_data: true, interval_visual: 'cdj' }), dj_data: { bpm: 124, key: 'Am · 8A' } })],
    ['vinyl interval, a long key', baseSnapshot({ display: display({ show_dj_data: true, interval_visual: 'vinyl', accent: '#2030ff' }), dj_data: { bpm: 174, key: 'F#m · 11A' } })],
    ['track card', withTrack(SAMPLE_TRACK, { display: display({ show_dj_data: true }), dj_data: { bpm: 124, key: 'Am · 8A' } })],
  ];
  let snapshot = baseSnapshot();
  const page = await overlayWith(() => snapshot, { bands: new Array(12).fill(0.7) });
  for (const [name, next] of cases) {
    snapshot = next;
    await waitFor(() => page.evaluate(() => {
      const slot = document.querySelector('.slot.shown');
      return slot && getComputedStyle(slot).opacity === '1' && slot.querySelector('.dj:not([hidden]) .chip.key')?.textContent;
    }), { message: `${name}: tempo and key shown` });
    const seen = await page.evaluate(() => {
      const slot = document.querySelector('.slot.shown');
      const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
      return {
        frame: { width: innerWidth, height: innerHeight },
        parts: [...slot.querySelectorAll('.footer, .eq, .chip')].map(box),
        chips: [...slot.querySelectorAll('.chip')].map((chip) => ({ text: getComputedStyle(chip).color, backing: getComputedStyle(chip).backgroundColor })),
      };
    });
    for (const part of seen.parts) {
      assert.ok(part.left >= 0 && part.right <= seen.frame.width && part.bottom <= seen.frame.height, `${name}: ${JSON.stringify(part)} inside the frame`);
    }
    for (const chip of seen.chips) {
      for (const picture of pictures) {
        const ratio = contrast(channels(chip.text), over(channels(chip.backing), picture));
        assert.ok(ratio >= 4.5, `${name}: ${chip.text} on ${chip.backing} over rgb(${picture}) is ${ratio.toFixed(2)}:1`);
      }
    }
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('without sound the equalizer is not drawn as a resting line', async () => {
  const page = await overlayWith(withTrack(), { bands: new Array(12).fill(0.8), active: false });
  await waitFor(async () => (await shown(page))?.mode === 'track', { message: 'the track' });
  await waitFor(() => page.evaluate(() => getComputedStyle(document.querySelector('.slot.shown .eq')).opacity === '0'), { message: 'no bars without sound' });
  await page.unroute('**/api/visualizer');
  await serveBands(page, new Array(12).fill(0.8), true);
  await waitFor(() => page.evaluate(() => Number(getComputedStyle(document.querySelector('.slot.shown .eq')).opacity) > 0.9), { message: 'bars with sound' });
  await page.context().close();
});
