// First-run guide: the sound input, the overlay in OBS, the optional connections.
import { post } from '../api.js';
import { $, $$ } from '../dom.js';
import { allowAudio, chooseInput, refreshInputs } from './audio-panel.js';
import { onState } from './store.js';
import { act, notice, overlayAddress } from './ui.js';

const STEPS = 3;

export function setupGuide() {
  const dialog = $('#guide');
  const noticeEl = $('#guide-notice');
  const select = $('#guide-input');
  select.dataset.inputs = '';
  let step = 1;
  let seen = false;
  $('#guide-url').textContent = overlayAddress();

  const show = (n) => {
    step = Math.max(1, Math.min(STEPS, n));
    for (const section of $$('section[data-step]', dialog)) section.hidden = Number(section.dataset.step) !== step;
    $('#guide-steps').textContent = `Step ${step} of ${STEPS}`;
    $('#guide-back').hidden = step === 1;
    $('#guide-next').textContent = step === STEPS ? 'Finish' : 'Next';
  };

  const open = () => {
    show(1);
    notice(noticeEl, '');
    refreshInputs();
    if (!dialog.open) dialog.showModal();
  };

  const finish = async (button) => {
    const done = await act(button, noticeEl, () => post('/api/onboarding/complete'));
    if (done) dialog.close();
  };

  select.addEventListener('change', () => chooseInput(select.value));
  $('#guide-allow').addEventListener('click', async () => {
    try {
      await allowAudio();
      notice(noticeEl, 'Audio access allowed — choose the input', 'ok');
    } catch {
      notice(noticeEl, 'Audio access was blocked — allow the microphone for this page in the browser');
    }
  });
  $('#guide-next').addEventListener('click', (event) => {
    if (step < STEPS) show(step + 1);
    else finish(event.currentTarget);
  });
  $('#guide-back').addEventListener('click', () => show(step - 1));
  $('#guide-skip').addEventListener('click', (event) => finish(event.currentTarget));
  // Escape would close the guide without recording it; the skip button does that properly.
  dialog.addEventListener('cancel', (event) => event.preventDefault());
  document.addEventListener('guide:open', open);

  onState((state) => {
    if (seen) return;
    seen = true;
    if (!state.onboarding_complete) open();
  });
}
