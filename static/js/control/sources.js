// Sources tab: the DJ programs read as witnesses, one switch and one status line each, and
// the broadcast endpoint's port and password. Read every two seconds while the tab is open.
import { get, post } from '../api.js';
import { $, fill, h } from '../dom.js';
import { notice } from './ui.js';

const EVERY_MS = 2000;

function sourceRow(source, onToggle) {
  const place = source.name === 'broadcast' ? `127.0.0.1:${source.port}` : (source.place || 'not on this system');
  return h('li', { class: `source ${source.phase}`, dataset: { source: source.name } },
    h('label', { class: 'switch' },
      h('input', { type: 'checkbox', checked: source.enabled, onchange: (event) => onToggle(source, event.currentTarget) }),
      h('span', { text: source.label })),
    h('div', { class: 'source-text' },
      h('span', { class: 'source-line', text: source.line }),
      h('span', { class: 'source-place', text: place })));
}

export function setupSources({ onTab }) {
  const panel = $('#tab-sources');
  const noticeEl = $('#sources-notice');
  const form = $('#broadcast-form');
  let timer = null;
  let formFilled = false;

  function render(report) {
    $('#sources-fusion').textContent = report.fusion || '';
    fill($('#sources-list'), report.sources.map((source) => sourceRow(source, toggle)));
    const broadcast = report.sources.find((source) => source.name === 'broadcast');
    if (broadcast && !formFilled) {
      form.port.value = broadcast.port;
      form.password.placeholder = broadcast.password_set ? 'unchanged' : 'choose a password';
      formFilled = true;
    }
  }

  async function refresh() {
    clearTimeout(timer);
    if (panel.hidden) return;
    try {
      render(await get('/api/witnesses'));
    } catch (error) {
      notice(noticeEl, error.message);
    }
    timer = setTimeout(refresh, EVERY_MS);
  }

  async function change(body) {
    try {
      render(await post('/api/witnesses', body));
      notice(noticeEl, '');
      return true;
    } catch (error) {
      notice(noticeEl, error.message);
      return false;
    }
  }

  async function toggle(source, box) {
    if (!(await change({ name: source.name, enabled: box.checked }))) box.checked = !box.checked;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = { name: 'broadcast', port: Number(form.port.value) };
    if (form.password.value) body.password = form.password.value;
    if (await change(body)) form.password.value = '';
  });
  onTab((name) => { if (name === 'sources') refresh(); });
}
