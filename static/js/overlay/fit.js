// Fits the track's names into the card without cutting them: first they wrap (up to two
// lines) at their full size, then they shrink step by step down to their smallest size; a
// title still too long may then take a third line, and only a name too long even so runs on
// one line, slowly, from end to end.
import { h } from '../dom.js';

// Sizes in rem (16 px at 1080p): the title never below 36 px, nothing below 18 px.
// `lines`: the numbers of lines tried in turn, each from the largest size to the smallest.
export const FITS = [
  { selector: '.title', max: 2.75, min: 2.25, lines: [2, 3] },
  { selector: '.artist', max: 1.75, min: 1.25, lines: [2] },
  { selector: '.release', max: 1.125, min: 1.125, lines: [2] },
];
const STEP = 0.125;
// Scrolling speed, in rem per second: readable, and calm enough not to pull the eye.
const RUN_SPEED = 2.5;

const remPx = () => parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;

function fitsIn(el, lines) {
  const lineHeight = parseFloat(getComputedStyle(el).lineHeight) || el.getBoundingClientRect().height;
  return el.scrollHeight <= lineHeight * lines + 1 && el.scrollWidth <= el.clientWidth + 1;
}

function unscroll(el) {
  const run = el.querySelector(':scope > .run');
  if (run) el.textContent = run.textContent;
  el.classList.remove('scrolling');
  el.style.removeProperty('--run-shift');
  el.style.removeProperty('--run-time');
}

function scroll(el) {
  const text = el.textContent;
  const run = h('span', { class: 'run', text });
  el.replaceChildren(run);
  el.classList.add('scrolling');
  const overflow = run.scrollWidth - el.clientWidth;
  if (overflow <= 0) return;
  // The fade at the right edge must not hide the last letters at the end of the run.
  const shift = overflow + remPx() * 2.5;
  el.style.setProperty('--run-shift', `${-shift}px`);
  el.style.setProperty('--run-time', `${Math.max(4, shift / (remPx() * RUN_SPEED)).toFixed(1)}s`);
}

export function fitText(el, { max, min, lines }) {
  el.classList.add('fit');
  unscroll(el);
  for (const most of lines) {
    for (let size = max; size >= min - 1e-6; size -= STEP) {
      el.style.fontSize = `${size}rem`;
      if (fitsIn(el, most)) {
        el.dataset.fit = 'wrapped';
        return;
      }
    }
  }
  el.style.fontSize = `${min}rem`;
  el.dataset.fit = 'scrolling';
  scroll(el);
}

// Fits every name in `root`; `root` must be in the document so that it has been laid out.
export function fitNames(root) {
  for (const fit of FITS) {
    for (const el of root.querySelectorAll(fit.selector)) fitText(el, fit);
  }
}
