// Discogs: account connection, search, collection, release view, and applying a release's
// track to the current track, a history entry or a saved track.
import { get, post } from '../api.js';
import { $, fill, h, safeUrl } from '../dom.js';
import { onState, refresh } from './store.js';
import { act, cover, notice } from './ui.js';

const CURRENT = { kind: 'current' };

function text(value) {
  return value === null || value === undefined ? '' : String(value);
}

// Collection pages come from the maker's service as they are; read the usual shapes.
function collectionItems(page) {
  const list = page.releases || page.items || page.results || page.collection || [];
  return (Array.isArray(list) ? list : []).map((item) => {
    const info = item.basic_information || item.release || item;
    const artists = Array.isArray(info.artists) ? info.artists.map((a) => a && a.name).filter(Boolean).join(', ') : text(info.artist);
    const label = Array.isArray(info.labels) && info.labels[0] ? info.labels[0] : {};
    return {
      id: info.id ?? item.release_id ?? item.id,
      title: text(info.title) || 'Unknown release',
      artist: artists.replace(/\s\(\d+\)/g, ''),
      year: info.year || '',
      label: text(label.name || info.label),
      catno: text(label.catno || info.catno),
      thumb: info.thumb || info.cover_image || '',
    };
  }).filter((item) => item.id !== undefined && item.id !== null);
}

function pagination(page) {
  const p = page.pagination || page;
  const number = Number(p.page) || 1;
  const pages = Number(p.pages) || number;
  return { number, pages };
}

export function setupDiscogs() {
  const view = $('#discogs-view');
  const noticeEl = $('#discogs-notice');
  const searchForm = $('#discogs-search');
  let target = CURRENT;
  let connected = false;
  let lastList = null;

  const renderTarget = () => {
    const label = target.kind === 'current' ? 'the current track' : target.label;
    fill($('#discogs-target'),
      h('span', { class: 'muted', text: 'Apply to ' }), h('b', { text: label }),
      target.kind === 'current' ? null
        : h('button', { type: 'button', class: 'small link', text: 'Use the current track instead', onclick: () => { target = CURRENT; renderTarget(); } }));
  };

  const releaseCard = (item, onOpen) => h('li', { class: 'result' },
    h('button', { type: 'button', class: 'result-open', onclick: onOpen, title: 'Show the tracks of this release' },
      cover(item.thumb || item.cover_image, 'thumb'),
      h('span', { class: 'what' },
        h('span', { class: 'title', text: item.title }),
        item.artist ? h('span', { class: 'artist', text: item.artist }) : null,
        h('span', { class: 'meta', text: [item.label, item.catno, item.year, item.format, item.country].filter((v) => text(v).trim()).join(' · ') }))));

  const showList = (heading, items, footer) => {
    lastList = () => showList(heading, items, footer);
    fill(view, h('h3', { text: heading }),
      items.length ? h('ul', { class: 'results' }, items.map((item) => releaseCard(item, () => openRelease(item.id)))) : h('p', { class: 'empty', text: 'Nothing found.' }),
      footer || null);
  };

  const apply = async (release, track, button, rowNotice) => {
    const body = {
      artist: track.artist || release.artist,
      title: track.title,
      release_id: release.id,
      discogs_url: release.url || '',
      label: release.label || '',
      catno: release.catno || '',
      year: release.year ?? null,
      artwork: release.artwork || '',
      target: target.kind,
    };
    if (target.kind === 'history') body.history_id = target.history_id;
    if (target.kind === 'saved') { body.set_id = target.set_id; body.track_id = target.track_id; }
    const done = await act(button, rowNotice, () => post('/api/discogs/apply', body));
    if (done) {
      notice(rowNotice, done.status || 'Applied from Discogs', 'ok');
      target = CURRENT;
      renderTarget();
    }
  };

  const openRelease = async (id) => {
    notice(noticeEl, '');
    fill(view, h('p', { class: 'muted', text: 'Loading release…' }));
    let release;
    try {
      release = await get(`/api/discogs/releases/${encodeURIComponent(id)}`);
    } catch (error) {
      notice(noticeEl, error.message);
      if (lastList) lastList(); else fill(view);
      return;
    }
    const link = safeUrl(release.url);
    const rowNotice = h('p', { class: 'notice', role: 'alert' });
    const tracks = (release.tracks || []).map((track) => {
      const button = h('button', { type: 'button', class: 'small primary', text: 'Apply' });
      button.addEventListener('click', () => apply(release, track, button, rowNotice));
      return h('tr', {},
        h('td', { class: 'pos', text: track.position || '' }),
        h('td', {}, h('span', { class: 'title', text: track.title || '' }), h('span', { class: 'artist', text: track.artist || release.artist || '' })),
        h('td', { class: 'dur', text: track.duration || '' }),
        h('td', {}, button));
    });
    fill(view,
      h('div', { class: 'release' },
        lastList ? h('button', { type: 'button', class: 'small link', text: '← Back to the list', onclick: () => lastList() }) : null,
        h('div', { class: 'release-head' },
          cover(release.artwork, 'cover'),
          h('div', {},
            h('h3', { text: release.title }),
            h('p', { class: 'artist', text: release.artist || '' }),
            h('p', { class: 'meta', text: [release.label, release.catno, release.year].filter((v) => text(v).trim()).join(' · ') }),
            link ? h('a', { href: link, target: '_blank', rel: 'noopener', text: 'View on Discogs' }) : null)),
        rowNotice,
        tracks.length ? h('table', { class: 'tracks' }, h('tbody', {}, tracks)) : h('p', { class: 'empty', text: 'This release lists no tracks.' })));
  };

  const search = async (query) => {
    const button = searchForm.querySelector('button');
    const results = await act(button, noticeEl, () => get(`/api/discogs/search?q=${encodeURIComponent(query)}`));
    if (results) showList(`Results for “${query.trim()}”`, results.results || []);
  };

  const browse = async (page = 1) => {
    const data = await act($('#discogs-collection'), noticeEl, () => get(`/api/discogs/collection?page=${page}`));
    if (!data) return;
    const { number, pages } = pagination(data);
    const footer = h('div', { class: 'pager' },
      h('button', { type: 'button', class: 'small', text: '← Previous', disabled: number <= 1, onclick: () => browse(number - 1) }),
      h('span', { class: 'muted', text: `Page ${number} of ${pages}` }),
      h('button', { type: 'button', class: 'small', text: 'Next →', disabled: number >= pages, onclick: () => browse(number + 1) }));
    showList(data.username ? `Collection of ${data.username}` : 'My collection', collectionItems(data), footer);
  };

  searchForm.addEventListener('submit', (event) => {
    event.preventDefault();
    search(searchForm.q.value);
  });

  $('#discogs-connect').addEventListener('click', async (event) => {
    const answer = await act(event.currentTarget, noticeEl, () => post('/api/discogs/connect'));
    const address = answer && safeUrl(answer.auth_url);
    if (address) window.location.assign(address);
    else if (answer) notice(noticeEl, 'Discogs did not return an authorization link');
  });
  $('#discogs-disconnect').addEventListener('click', async (event) => {
    const answer = await act(event.currentTarget, noticeEl, () => post('/api/discogs/disconnect'), { ok: 'Discogs disconnected' });
    if (answer) refresh();
  });
  $('#discogs-collection').addEventListener('click', () => browse(1));

  document.addEventListener('discogs:target', (event) => {
    target = event.detail.target || CURRENT;
    renderTarget();
    if (event.detail.query) {
      searchForm.q.value = event.detail.query;
      if (connected || event.detail.query.trim().length >= 2) search(event.detail.query);
    }
  });

  onState((state) => {
    const discogs = state.discogs || {};
    connected = Boolean(discogs.connected);
    $('#discogs-status').textContent = discogs.status || 'Not connected';
    $('#discogs-status').dataset.on = String(connected);
    $('#discogs-connect').hidden = connected;
    $('#discogs-disconnect').hidden = !connected;
    $('#discogs-collection').hidden = !connected;
  });

  const params = new URLSearchParams(window.location.search);
  if (params.get('discogs') === 'connected') {
    notice(noticeEl, 'Discogs connected', 'ok');
    history.replaceState(null, '', `${window.location.pathname}#discogs`);
  }
  renderTarget();
}
