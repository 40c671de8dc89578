// What both pages read off a track record: whether it is the "ID — ID" placeholder and
// the Discogs release line.

// Both placeholders are "ID" / "ID"; the server's key folds case and punctuation the same
// way, and this is the only part of that key the pages need.
export function isNoTrack(track) {
  if (!track) return true;
  const fold = (text) => String(text || '').toLowerCase().replace(/[^a-z0-9]+/g, ' ').trim();
  const title = String(track.title || '').toLowerCase().replace(/\s*[([][^)\]\n]*[)\]]\s*/g, ' ');
  return fold(track.artist) === 'id' && fold(title) === 'id';
}

export function releaseLine(record) {
  return [record.discogs_label, record.discogs_catno, record.discogs_year]
    .filter((v) => v !== null && v !== undefined && String(v).trim() !== '')
    .join(' · ');
}
