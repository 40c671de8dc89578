// Keyboard shortcuts for the corrections used most mid-set, listed on the page beside the
// buttons. A key presses its button, so a disabled action stays inert; keys typed into a
// field, or with Ctrl/Alt/Cmd held, are left alone.
import { $ } from '../dom.js';
import { undoOnOffer } from './ui.js';

const KEYS = {
  f: '[data-action="interval"]',
  i: '[data-action="reset"]',
  x: '[data-action="remove"]',
  p: '[data-action="restore"]',
  r: '[data-action="retry"]',
  h: '[data-action="overlay"]',
  c: '[data-action="manual"]',
  d: '[data-action="discogs"]',
  a: '#incoming:not([hidden]) [data-action="accept"]',
  n: '#incoming:not([hidden]) [data-action="reject"]',
  l: '#listen-btn',
};

function typing(target) {
  return target instanceof Element &&
    (target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') !== null);
}

export function setupShortcuts() {
  document.addEventListener('keydown', (event) => {
    if (event.defaultPrevented || event.repeat || event.ctrlKey || event.metaKey || event.altKey) return;
    if (typing(event.target) || document.querySelector('dialog[open]')) return;
    const key = event.key.toLowerCase();
    if (key === 'u') {
      const offer = undoOnOffer();
      if (!offer) return;
      event.preventDefault();
      offer.trigger();
      return;
    }
    const selector = KEYS[key];
    const button = selector && $(selector);
    if (!button) return;
    event.preventDefault();
    if (!button.disabled) button.click();
  });
}
