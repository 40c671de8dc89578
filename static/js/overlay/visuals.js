// Interval pictures (vinyl record, CDJ jog wheel) and the cover placeholder, as inline SVG.
import { svg } from '../dom.js';

let ids = 0;
const uid = (name) => `${name}-${++ids}`;

export function vinylRecord() {
  const grooves = [];
  for (let r = 44; r <= 96; r += 3.2) {
    const alt = r % 2 > 1;
    grooves.push(svg('circle', { cx: 100, cy: 100, r, fill: 'none', class: alt ? 'groove alt' : 'groove', stroke: alt ? '#1c1d22' : '#111216', 'stroke-width': 1.1 }));
  }
  const sheen = uid('sheen');
  const label = uid('label');
  return svg('svg', { viewBox: '0 0 200 200', class: 'picture vinyl', 'aria-hidden': 'true' },
    svg('defs', {},
      svg('radialGradient', { id: label, cx: '42%', cy: '38%', r: '70%' },
        svg('stop', { offset: '0', style: 'stop-color: var(--accent-light)' }),
        svg('stop', { offset: '1', style: 'stop-color: var(--accent)' })),
      svg('linearGradient', { id: sheen, x1: '0', y1: '0', x2: '1', y2: '1' },
        svg('stop', { offset: '0', 'stop-color': '#fff', 'stop-opacity': '0' }),
        svg('stop', { offset: '0.5', 'stop-color': '#fff', 'stop-opacity': '0.16' }),
        svg('stop', { offset: '1', 'stop-color': '#fff', 'stop-opacity': '0' }))),
    svg('circle', { cx: 100, cy: 100, r: 99, fill: '#08090b', class: 'disc' }),
    svg('g', { class: 'spin' },
      ...grooves,
      svg('circle', { cx: 100, cy: 100, r: 36, fill: `url(#${label})` }),
      svg('circle', { cx: 100, cy: 100, r: 30, fill: 'none', stroke: 'rgba(0,0,0,.18)', 'stroke-width': 1 }),
      svg('path', { d: 'M100 74 a26 26 0 0 1 24 16', fill: 'none', stroke: 'rgba(255,255,255,.55)', 'stroke-width': 3, 'stroke-linecap': 'round' }),
      svg('circle', { cx: 100, cy: 100, r: 3.2, fill: '#08090b' })),
    svg('path', { d: 'M100 100 L30 22 A99 99 0 0 1 70 6 Z', fill: `url(#${sheen})` }),
    svg('path', { d: 'M100 100 L170 178 A99 99 0 0 1 130 194 Z', fill: `url(#${sheen})` }),
    svg('circle', { cx: 100, cy: 100, r: 98.5, fill: 'none', class: 'rim', stroke: 'rgba(255,255,255,.22)', 'stroke-width': 1.2 }));
}

export function cdjWheel() {
  const platter = uid('platter');
  const ticks = [];
  for (let i = 0; i < 48; i++) {
    const a = (i / 48) * Math.PI * 2;
    const r1 = 70;
    const r2 = i % 4 === 0 ? 62 : 66;
    ticks.push(svg('line', {
      x1: 100 + r1 * Math.cos(a), y1: 100 + r1 * Math.sin(a), x2: 100 + r2 * Math.cos(a), y2: 100 + r2 * Math.sin(a),
      stroke: i % 4 === 0 ? '#6b7280' : '#3a3f4a', 'stroke-width': i % 4 === 0 ? 1.6 : 1,
    }));
  }
  return svg('svg', { viewBox: '0 0 200 200', class: 'picture cdj', 'aria-hidden': 'true' },
    svg('defs', {},
      svg('radialGradient', { id: platter, cx: '40%', cy: '35%', r: '75%' },
        svg('stop', { offset: '0', 'stop-color': '#3b3f48' }),
        svg('stop', { offset: '0.55', 'stop-color': '#1b1d22' }),
        svg('stop', { offset: '1', 'stop-color': '#0c0d10' }))),
    svg('rect', { x: 2, y: 2, width: 196, height: 196, rx: 26, fill: '#0f1014', stroke: '#262932', 'stroke-width': 2 }),
    svg('circle', { cx: 100, cy: 100, r: 88, fill: 'none', class: 'glow-ring', 'stroke-width': 5 }),
    svg('circle', { cx: 100, cy: 100, r: 82, fill: '#121317', stroke: '#2b2f38', 'stroke-width': 1.5 }),
    svg('g', { class: 'spin' },
      svg('circle', { cx: 100, cy: 100, r: 74, fill: `url(#${platter})` }),
      ...ticks,
      svg('rect', { x: 98, y: 28, width: 4, height: 16, rx: 2, class: 'glow-fill' })),
    svg('circle', { cx: 100, cy: 100, r: 30, fill: '#07080a', stroke: '#2b2f38', 'stroke-width': 1.5 }),
    svg('circle', { cx: 100, cy: 100, r: 24, fill: 'none', class: 'glow-ring dim', 'stroke-width': 2.5, 'stroke-dasharray': '110 200' }),
    svg('circle', { cx: 100, cy: 100, r: 5, class: 'glow-fill' }));
}

// Cover stand-in for tracks without artwork: an accent-tinted sleeve with a record and a
// note on its label, so that it reads as "no picture for this record", not as an empty box.
export function coverPlaceholder() {
  const shade = uid('shade');
  const grooves = [];
  for (let r = 22; r <= 38; r += 4) {
    grooves.push(svg('circle', { cx: 50, cy: 50, r, fill: 'none', stroke: 'rgba(255,255,255,.10)', 'stroke-width': 0.8 }));
  }
  return svg('svg', { viewBox: '0 0 100 100', class: 'cover-placeholder', 'aria-hidden': 'true', preserveAspectRatio: 'xMidYMid slice' },
    svg('defs', {},
      svg('linearGradient', { id: shade, x1: '0', y1: '0', x2: '1', y2: '1' },
        svg('stop', { offset: '0', style: 'stop-color: color-mix(in srgb, var(--accent) 45%, #1b2130)' }),
        svg('stop', { offset: '1', 'stop-color': '#0b0e15' }))),
    svg('rect', { width: 100, height: 100, fill: `url(#${shade})` }),
    svg('circle', { cx: 50, cy: 50, r: 40, fill: '#161a23', stroke: 'rgba(255,255,255,.35)', 'stroke-width': 1 }),
    ...grooves,
    svg('circle', { cx: 50, cy: 50, r: 16, style: 'fill: var(--accent)' }),
    // A quaver on the label.
    svg('path', { d: 'M47 57.5 V43 L56 41 V45 L49.5 46.4 V57.5', fill: 'none', stroke: '#07090d', 'stroke-width': 2.2, 'stroke-linejoin': 'round' }),
    svg('ellipse', { cx: 45.6, cy: 57.8, rx: 3.4, ry: 2.6, fill: '#07090d' }));
}
