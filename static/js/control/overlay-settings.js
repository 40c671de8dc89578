// Overlay settings: address for OBS with a live preview, display, interval logo, timing.
import { post, postBody } from '../api.js';
import { $, fill, h, safeUrl } from '../dom.js';
import { onState } from './store.js';
import { act, notice, overlayAddress, setApplies } from './ui.js';

const DISPLAY_FIELDS = ['layout', 'accent', 'equalizer', 'interval_visual', 'cdj_glow', 'theme', 'show_dj_data'];

// A choice the form does not hold is left out: the server fills in its own default.
function readDisplay(form, theme) {
  return {
    layout: form.querySelector('[name="layout"]:checked')?.value,
    accent: form.accent.value,
    equalizer: form.equalizer.checked,
    interval_visual: form.querySelector('[name="interval_visual"]:checked')?.value,
    cdj_glow: form.cdj_glow.value,
    theme,
    show_dj_data: form.show_dj_data.checked,
  };
}

function writeDisplay(form, display) {
  for (const radio of form.querySelectorAll('[name="layout"], [name="interval_visual"]')) radio.checked = display[radio.name] === radio.value;
  if (display.accent) form.accent.value = String(display.accent).toLowerCase();
  if (display.cdj_glow) form.cdj_glow.value = String(display.cdj_glow).toLowerCase();
  form.equalizer.checked = Boolean(display.equalizer);
  form.show_dj_data.checked = Boolean(display.show_dj_data);
}

export function setupOverlaySettings({ onTab }) {
  const address = overlayAddress();
  $('#overlay-url').textContent = address;
  $('#overlay-open').href = '/overlay';

  // The preview runs only while the tab is open, so it costs nothing otherwise.
  onTab((name) => {
    const preview = $('#overlay-preview');
    if (name === 'overlay' && !preview.firstChild) {
      const frame = h('iframe', { src: '/overlay?preview=1', title: 'Overlay preview', tabindex: '-1' });
      // A frame whose colour scheme differs from this dark page gets an opaque white backdrop.
      frame.addEventListener('load', () => { frame.contentDocument.documentElement.style.colorScheme = 'dark'; });
      preview.append(frame);
      const fit = () => { frame.style.transform = `scale(${preview.clientWidth / 1920})`; };
      new ResizeObserver(fit).observe(preview);
      fit();
    } else if (name !== 'overlay') {
      preview.replaceChildren();
    }
  });

  const displayForm = $('#display-form');
  const displayNotice = $('#display-notice');
  let shown = '';
  let theme;
  let sending = false;
  onState((state) => {
    const display = state.display || {};
    theme = display.theme;
    const signature = JSON.stringify(DISPLAY_FIELDS.map((f) => display[f]));
    if (signature !== shown && !sending) {
      shown = signature;
      writeDisplay(displayForm, display);
    }
    displayForm.classList.toggle('cdj', display.interval_visual === 'cdj');
  });
  displayForm.addEventListener('change', async () => {
    sending = true;
    const done = await act(null, displayNotice, () => post('/api/display', readDisplay(displayForm, theme)), { ok: 'Overlay updated' });
    sending = false;
    if (!done) shown = '';
  });
  displayForm.addEventListener('submit', (event) => event.preventDefault());

  const logoNotice = $('#logo-notice');
  const fileInput = $('#logo-file');
  let logoUrl = null;
  onState((state) => {
    const branding = state.branding || {};
    const url = branding.custom_interval_logo ? safeUrl(branding.interval_logo_url, { allowRelative: true }) : '';
    if (url !== logoUrl) {
      logoUrl = url;
      fill($('#logo-preview'), url ? h('img', { src: url, alt: 'Interval logo' }) : h('span', { class: 'muted', text: 'Standard cover' }));
    }
    $('#logo-remove').disabled = !url;
  });
  fileInput.addEventListener('change', async () => {
    const file = fileInput.files && fileInput.files[0];
    if (!file) return;
    const body = new FormData();
    body.append('logo', file, file.name);
    await act(fileInput.closest('label'), logoNotice, () => postBody('/api/branding/interval-logo', body));
    fileInput.value = '';
  });
  // The Twitch picture is there to take only once Twitch is linked.
  onState((state) => {
    const twitch = state.twitch || {};
    setApplies($('#logo-twitch'), Boolean(twitch.connected || twitch.username));
  });
  $('#logo-twitch').addEventListener('click', (event) =>
    act(event.currentTarget, logoNotice, () => post('/api/branding/interval-logo/twitch')));
  $('#logo-remove').addEventListener('click', (event) =>
    act(event.currentTarget, logoNotice, () => post('/api/branding/interval-logo/remove')));

  const timingForm = $('#timing-form');
  const timingNotice = $('#timing-notice');
  let timingShown = '';
  onState((state) => {
    const settings = state.settings || {};
    const signature = JSON.stringify(settings);
    if (signature !== timingShown && !timingForm.contains(document.activeElement)) {
      timingShown = signature;
      timingForm.switch_delay_seconds.value = settings.switch_delay_seconds ?? '';
      timingForm.minimum_display_seconds.value = settings.minimum_display_seconds ?? '';
    }
  });
  timingForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const done = await act(timingForm.querySelector('[type="submit"]'), timingNotice, () => post('/api/settings', {
      switch_delay_seconds: timingForm.switch_delay_seconds.value,
      minimum_display_seconds: timingForm.minimum_display_seconds.value,
    }));
    if (done) timingShown = '';
  });
  notice(displayNotice, '');
}
