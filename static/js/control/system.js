// System tab: update check, backup download, diagnostics report.
import { get } from '../api.js';
import { $, fill, h, safeUrl } from '../dom.js';
import { copyText, notice } from './ui.js';

async function checkUpdate(quiet) {
  const result = $('#update-result');
  const badge = $('#update-badge');
  if (!quiet) result.textContent = 'Checking…';
  let answer;
  try {
    answer = await get('/api/update', { timeout: 15000 });
  } catch (error) {
    if (!quiet) result.textContent = error.message;
    return;
  }
  const link = safeUrl(answer.download_url);
  if (answer.unavailable) {
    if (!quiet) result.textContent = 'The update check is unavailable right now';
  } else if (answer.update_available) {
    fill(result, `Version ${answer.latest} is available (you have ${answer.current}). `,
      link ? h('a', { href: link, target: '_blank', rel: 'noopener', text: 'Download' }) : null);
    badge.hidden = false;
    badge.textContent = `Update ${answer.latest}`;
    if (link) badge.href = link;
  } else if (!quiet) {
    result.textContent = `You have the newest version (${answer.current})`;
  }
}

function renderDiagnostics(report) {
  const recognition = report.recognition || {};
  const facts = [
    ['Version', `${report.product || ''} ${report.version || ''}`],
    ['Platform', report.platform], ['Runtime', report.runtime],
    ['Recognition', report.recognition_provider], ['Listening', report.listening ? 'yes' : 'no'],
    ['Status', report.status],
    ['Discogs', report.discogs_connected ? 'connected' : 'not connected'],
    ['Twitch', report.twitch_connected ? 'connected' : 'not connected'],
    ['Tracks in this set', report.current_set_tracks], ['Saved sets', report.saved_sets],
    ['Candidate votes', `${recognition.candidate_matches ?? 0} of ${recognition.candidate_required ?? '?'} (streak ${recognition.candidate_streak ?? 0})`],
    ['Misses in a row', recognition.no_matches], ['Changing track', recognition.transitioning ? 'yes' : 'no'],
  ];
  fill($('#diagnostics'),
    h('dl', { class: 'facts' }, facts.map(([label, value]) => h('div', {}, h('dt', { text: label }), h('dd', { text: value ?? '' })))),
    h('h4', { text: 'Recent log' }),
    h('pre', { class: 'log', text: (report.logs || []).join('\n') || 'No log entries yet.' }));
}

export function setupSystem() {
  const noticeEl = $('#system-notice');
  let report = null;
  $('#update-check').addEventListener('click', () => checkUpdate(false));
  $('#diagnostics-load').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    try {
      report = await get('/api/diagnostics');
      renderDiagnostics(report);
      notice(noticeEl, '');
      $('#diagnostics-copy').hidden = false;
      button.textContent = 'Refresh diagnostics';
    } catch (error) {
      notice(noticeEl, error.message);
    } finally {
      button.disabled = false;
    }
  });
  $('#diagnostics-copy').addEventListener('click', (event) => {
    if (report) copyText(JSON.stringify(report, null, 2), event.currentTarget);
  });
  $('#guide-open').addEventListener('click', () => document.dispatchEvent(new Event('guide:open')));
  setTimeout(() => checkUpdate(true), 4000);
}
