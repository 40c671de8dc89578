// Control page start-up: tabs, header, polling, and every panel wired to the snapshot.
import { $, $$, fill, h } from '../dom.js';
import { setupAudio } from './audio-panel.js';
import { setupDiscogs } from './discogs.js';
import { setupGuide } from './guide.js';
import { setupHistory } from './history.js';
import { setupMyMusic } from './my-music.js';
import { setupNow } from './now.js';
import { setupOverlaySettings } from './overlay-settings.js';
import { setupSets } from './sets.js';
import { setupShortcuts } from './shortcuts.js';
import { setupSources } from './sources.js';
import { onLink, onState, startPolling } from './store.js';
import { setupSystem } from './system.js';
import { setupTwitch } from './twitch.js';
import { copyText } from './ui.js';
import { setupVinyl } from './vinyl.js';

const TABS = ['history', 'sets', 'discogs', 'vinyl', 'music', 'sources', 'overlay', 'twitch', 'system'];
const tabListeners = new Set();

export function showTab(name) {
  if (!TABS.includes(name)) name = 'history';
  for (const tab of $$('#tabs [data-tab]')) {
    const on = tab.dataset.tab === name;
    tab.setAttribute('aria-selected', String(on));
    tab.classList.toggle('active', on);
  }
  for (const id of TABS) $(`#tab-${id}`).hidden = id !== name;
  if (window.location.hash !== `#${name}`) history.replaceState(null, '', `${window.location.pathname}${window.location.search}#${name}`);
  for (const fn of tabListeners) fn(name);
}

export function onTab(fn) { tabListeners.add(fn); }

function setupTabs() {
  for (const tab of $$('#tabs [data-tab]')) {
    tab.addEventListener('click', (event) => {
      event.preventDefault();
      showTab(tab.dataset.tab);
    });
  }
  window.addEventListener('hashchange', () => showTab(window.location.hash.slice(1)));
}

const CONNECTIONS = [['recognition', 'Recognition'], ['obs', 'OBS'], ['twitch', 'Twitch'], ['discogs', 'Discogs']];

function renderHeader(state) {
  const connections = state.connections || {};
  fill($('#connections'), CONNECTIONS.map(([key, label]) => {
    const value = connections[key] || '';
    const kind = value === 'Listening' || value === 'Connected' ? 'on' : value === 'Ready' ? 'ready' : 'off';
    return h('li', { class: `pill ${kind}`, dataset: { connection: key } }, h('span', { class: 'dot' }), `${label} `, h('b', { text: value }));
  }));
  $('#provider').textContent = state.recognition_provider || '';
  $('#version').textContent = state.app_version ? `v${state.app_version}` : '';
}

document.addEventListener('click', (event) => {
  const button = event.target.closest('[data-copy]');
  if (!button) return;
  const source = $(button.dataset.copy);
  if (source) copyText(source.textContent, button);
});

setupTabs();
const context = { showTab, onTab };
setupNow(context);
setupAudio(context);
setupHistory(context);
setupSets(context);
setupDiscogs(context);
setupVinyl(context);
setupMyMusic(context);
setupSources(context);
setupOverlaySettings(context);
setupTwitch(context);
setupSystem(context);
setupGuide(context);
setupShortcuts();
onState(renderHeader);
onLink((ok) => { $('#offline-banner').hidden = ok; document.body.classList.toggle('offline', !ok); });
showTab(window.location.hash.slice(1) || 'history');
startPolling();
