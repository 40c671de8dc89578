// Twitch: connecting with a device code, the connection status, disconnecting.
import { post } from '../api.js';
import { $, fill, h, safeUrl } from '../dom.js';
import { onState } from './store.js';
import { act } from './ui.js';

export function setupTwitch() {
  const form = $('#twitch-form');
  const noticeEl = $('#twitch-notice');
  let channelTouched = false;
  form.channel.addEventListener('input', () => { channelTouched = true; });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const done = await act(form.querySelector('[type="submit"]'), noticeEl,
      () => post('/api/twitch/connect', { channel: form.channel.value }));
    if (done) channelTouched = false;
  });
  $('#twitch-disconnect').addEventListener('click', (event) =>
    act(event.currentTarget, noticeEl, () => post('/api/twitch/disconnect'), { ok: 'Twitch disconnected' }));

  onState((state) => {
    const twitch = state.twitch || {};
    const status = $('#twitch-status');
    status.textContent = twitch.status || 'Not connected';
    status.dataset.on = String(Boolean(twitch.connected));
    const address = safeUrl(twitch.auth_url);
    const waiting = Boolean(twitch.authorizing && (address || twitch.user_code));
    $('#twitch-auth').hidden = !waiting;
    if (waiting) {
      const link = $('#twitch-auth-url');
      link.textContent = address ? address.replace(/^https?:\/\//, '').replace(/\/$/, '') : 'the Twitch activation page';
      if (address) link.href = address; else link.removeAttribute('href');
      $('#twitch-code').textContent = twitch.user_code || '';
    }
    fill($('#twitch-facts'),
      [['Channel', twitch.channel], ['Account', twitch.username], ['Last chat command', twitch.last_activity]]
        .filter(([, value]) => value)
        .map(([label, value]) => h('div', {}, h('dt', { text: label }), h('dd', { text: value }))));
    if (!channelTouched && document.activeElement !== form.channel) form.channel.value = twitch.channel || '';
    const linked = Boolean(twitch.connected || twitch.authorizing || twitch.channel || twitch.username);
    $('#twitch-disconnect').hidden = !linked;
    form.querySelector('[type="submit"]').textContent = twitch.connected ? 'Reconnect' : 'Connect Twitch';
  });
}
