// The DJ's library edits: the current set's history and the named saved sets. Every
// operation checks its input before it changes anything, then sets the status and saves.
#include <algorithm>
#include <utility>

#include "core/app_state.hpp"
#include "core/bounds.hpp"
#include "util/json_util.hpp"

namespace corvane::core {

namespace {

constexpr const char* kChooseHistoryEntry = "Choose a valid history entry";
constexpr const char* kChooseSavedSet = "Choose a valid saved set";
constexpr const char* kChooseSavedTrack = "Choose a valid saved track";
constexpr const char* kArtistAndTitle = "Artist and track title are required";
constexpr const char* kSetName = "Enter a name for this set";

// [[noreturn]] tells the compiler that control does not come back, so a check that ends in one of
// these helpers needs no return, and the dereference after it is reached only when something was
// found.
[[noreturn]] void refuse(RefusalKind kind, const char* message) { throw Refusal(kind, message); }

[[noreturn]] void history_entry_gone() { refuse(RefusalKind::not_found, "That history entry no longer exists"); }
[[noreturn]] void saved_set_gone() { refuse(RefusalKind::not_found, "That saved set no longer exists"); }
[[noreturn]] void saved_track_gone() { refuse(RefusalKind::not_found, "That saved track no longer exists"); }

// The set's tracks; a set stored without a track list has none.
json::array* tracks_of(json::object& set) {
  auto* tracks = set.if_contains("tracks");
  return tracks && tracks->is_array() ? &tracks->get_array() : nullptr;
}

// Only object entries are searched, because set_tracks() skips the rest. The pointer leads into
// the set itself and lasts until its track list changes or the set is freed.
const json::object* find_set_track(const json::object& set, std::int64_t track_id) {
  for (const Record* track : set_tracks(set)) {
    if (has_id(*track, track_id)) return track;
  }
  return nullptr;
}

json::object* find_set_track(json::object& set, std::int64_t track_id) {
  // Dropping const is allowed because the caller passed a set it may change. as_const() picks the
  // const overload; without it this function would call itself without end.
  return const_cast<json::object*>(find_set_track(std::as_const(set), track_id));
}

void require_artist_and_title(std::string_view artist, std::string_view title) {
  if (artist.empty() || title.empty()) refuse(RefusalKind::invalid, kArtistAndTitle);
}

// A hand correction of a stored record: the names change and it counts as manual.
void correct_by_hand(Record& record, std::string_view artist, std::string_view title) {
  record["artist"] = artist;
  record["title"] = title;
  record["source"] = "manual";
  bound_texts(record);
}

// The release's changes to a stored record: its times and id stay, and its cover stays
// unless a usable one was given.
void write_release(Record& record, const ReleaseTrack& release) {
  record["artist"] = release.artist;
  record["title"] = release.title;
  record["source"] = "discogs";
  // Metadata goes in before the artwork, so release.artwork wins over an "artwork" key in the
  // metadata. bound_texts() comes last and therefore sees the metadata's texts too.
  for (const auto& item : release.metadata) record[item.key()] = item.value();
  if (release.artwork) record["artwork"] = *release.artwork;
  bound_texts(record);
}

}  // namespace

// ---- lookups ----

std::vector<const Record*> set_tracks(const json::object& set) {
  // Entries that are not objects are left out, so an index here may differ from one in the stored
  // array. The pointers last only while the set is unchanged.
  std::vector<const Record*> tracks;
  if (const auto* list = set.if_contains("tracks"); list && list->is_array()) {
    for (const auto& track : list->get_array()) {
      if (track.is_object()) tracks.push_back(&track.get_object());
    }
  }
  return tracks;
}

std::vector<const Record*> AppState::history_entries() const {
  std::vector<const Record*> entries;
  entries.reserve(history_.size());
  for (const auto& entry : history_) entries.push_back(&entry);
  return entries;
}

const Record* AppState::find_history_entry(std::int64_t id) const {
  auto entry = std::find_if(history_.begin(), history_.end(), [id](const Record& record) { return has_id(record, id); });
  return entry == history_.end() ? nullptr : &*entry;
}

Record* AppState::edit_history_entry(std::int64_t id) {
  // The read-only search comes first, so edit_history() is asked for only when there is an entry
  // to change. The second search is dereferenced without a check because the first one found the
  // id.
  if (!find_history_entry(id)) return nullptr;
  auto& entries = edit_history();
  return &*std::find_if(entries.begin(), entries.end(), [id](const Record& record) { return has_id(record, id); });
}

const json::object* AppState::find_saved_set(std::int64_t set_id) const {
  auto set = std::find_if(saved_sets_.begin(), saved_sets_.end(),
                          [set_id](const SavedSet& candidate) { return has_id(*candidate, set_id); });
  return set == saved_sets_.end() ? nullptr : set->get();
}

// Copy on write: the set is replaced in the list by its own copy, and the caller edits that.
// Whoever still holds the old shared pointer keeps reading an unchanged set. Pointers obtained
// from find_saved_set() before this call refer to the old version, so tracks must be looked up
// again afterwards.
json::object* AppState::edit_saved_set(std::int64_t set_id) {
  auto& sets = edit_saved_sets();
  auto slot = std::find_if(sets.begin(), sets.end(),
                           [set_id](const SavedSet& candidate) { return has_id(*candidate, set_id); });
  if (slot == sets.end()) return nullptr;
  // A save in progress may still be writing the old version.
  auto copy = std::make_shared<json::object>(**slot);
  *slot = copy;
  return copy.get();
}

json::object* AppState::edit_saved_track(std::int64_t set_id, std::int64_t track_id) {
  if (!find_saved_set(set_id)) return nullptr;
  json::object* set = edit_saved_set(set_id);
  json::array* tracks = tracks_of(*set);
  if (!tracks) return nullptr;
  auto found = std::find_if(tracks->begin(), tracks->end(),
                            [track_id](const json::value& entry) { return has_id(entry, track_id); });
  return found == tracks->end() ? nullptr : &found->get_object();
}

// For callers that cannot go on without the set: where find_saved_set() returns null, this
// refuses.
const json::object& AppState::saved_set(RecordId set_id) const {
  const json::object* set = find_saved_set(require_id(set_id, kChooseSavedSet));
  if (!set) saved_set_gone();
  return *set;
}

// ---- history ----

void AppState::clear_history() {
  edit_history().clear();
  save_history();
  status_ = "Session track history cleared";
}

void AppState::correct_history_entry(RecordId id, std::string_view artist, std::string_view title) {
  std::int64_t entry_id = require_id(id, kChooseHistoryEntry);
  require_artist_and_title(artist, title);
  Record* entry = edit_history_entry(entry_id);
  if (!entry) history_entry_gone();
  // Asked before the entry is changed, so the answer rests on the entry as stored. When it belongs
  // to the track on air, both copies get the same correction.
  bool current = is_entry_of(*entry, track_);
  correct_by_hand(*entry, artist, title);
  if (current) correct_by_hand(track_, artist, title);
  status_ = current ? "Current track and history corrected" : "Track history corrected";
  save_history();
}

void AppState::delete_history_entry(RecordId id) {
  std::int64_t entry_id = require_id(id, kChooseHistoryEntry);
  const Record* entry = find_history_entry(entry_id);
  if (!entry) history_entry_gone();
  Removal removal;
  removal.kind = Removal::Kind::history_entry;
  removal.at = now();
  // The record is copied before the erase below, after which the entry pointer must not be used.
  // last_removal_ holds one removal, so this one replaces the one before.
  removal.record = *entry;
  last_removal_ = std::move(removal);
  std::erase_if(edit_history(), [entry_id](const Record& record) { return has_id(record, entry_id); });
  save_history();
  status_ = "Track removed from history";
}

// ---- saved sets ----

void AppState::save_set(std::string_view name) {
  if (name.empty()) refuse(RefusalKind::invalid, kSetName);
  if (history_.empty()) refuse(RefusalKind::invalid, "Identify at least one track before saving a set");
  std::string kept_name = bounded_name(name, SET_NAME_LIMIT);
  std::string now_text = utc_text();
  std::int64_t id = take_id(next_set_id_, [this](std::int64_t id) { return find_saved_set(id) != nullptr; });
  auto& sets = edit_saved_sets();
  // The history's records are copied into the set, so clearing the history below does not touch
  // them. Both times come from one reading and start out equal.
  sets.push_back(std::make_shared<const json::object>(json::object{{"id", id},
                                                                   {"name", kept_name},
                                                                   {"created_at", now_text},
                                                                   {"updated_at", now_text},
                                                                   {"tracks", json::array(history_.begin(), history_.end())}}));
  // New sets are added at the end, so the excess is cut from the front, earliest added first. If
  // the limit were 3, saving a fourth set would drop the first.
  if (sets.size() > SAVED_SETS_LIMIT) {
    sets.erase(sets.begin(), sets.end() - static_cast<std::ptrdiff_t>(SAVED_SETS_LIMIT));
  }
  edit_history().clear();
  save_history();
  status_ = "Set \"" + kept_name + "\" saved";
}

void AppState::rename_set(RecordId set_id, std::string_view name) {
  // An unknown set is reported before an empty name, and both before edit_saved_set() makes its
  // copy.
  std::int64_t id = require_id(set_id, kChooseSavedSet);
  if (!find_saved_set(id)) saved_set_gone();
  if (name.empty()) refuse(RefusalKind::invalid, kSetName);
  json::object* set = edit_saved_set(id);
  (*set)["name"] = bounded_name(name, SET_NAME_LIMIT);
  (*set)["updated_at"] = utc_text();
  save_history();
  status_ = "Saved set renamed";
}

void AppState::delete_set(RecordId set_id) {
  std::int64_t id = require_id(set_id, kChooseSavedSet);
  if (!find_saved_set(id)) saved_set_gone();
  std::erase_if(edit_saved_sets(), [id](const SavedSet& set) { return has_id(*set, id); });
  save_history();
  status_ = "Saved set deleted";
}

void AppState::correct_saved_track(RecordId set_id, RecordId track_id, std::string_view artist,
                                   std::string_view title) {
  // The checks run in the order set id, set, track id, track, names, and all of them come before
  // the copy is made. A refusal therefore leaves the saved set and its "updated_at" untouched.
  std::int64_t id = require_id(set_id, kChooseSavedTrack);
  if (!find_saved_set(id)) saved_set_gone();
  std::int64_t track_key_id = require_id(track_id, kChooseSavedTrack);
  if (!find_set_track(*find_saved_set(id), track_key_id)) saved_track_gone();
  require_artist_and_title(artist, title);
  json::object* set = edit_saved_set(id);
  // Looked up again because the set is now a copy; the dereference relies on the check above
  // having found this id.
  correct_by_hand(*find_set_track(*set, track_key_id), artist, title);
  (*set)["updated_at"] = utc_text();
  save_history();
  status_ = "Saved track corrected";
}

void AppState::delete_saved_track(RecordId set_id, RecordId track_id) {
  std::int64_t set_key = require_id(set_id, kChooseSavedTrack);
  if (!find_saved_set(set_key)) saved_set_gone();
  std::int64_t id = require_id(track_id, kChooseSavedTrack);
  if (!find_set_track(*find_saved_set(set_key), id)) saved_track_gone();
  json::object* set = edit_saved_set(set_key);
  // Not null here: the track was found above, so the set has a track list. Every entry with this
  // id goes, should there be more than one.
  json::array* tracks = tracks_of(*set);
  tracks->erase(std::remove_if(tracks->begin(), tracks->end(), [id](const json::value& entry) { return has_id(entry, id); }),
                tracks->end());
  (*set)["updated_at"] = utc_text();
  save_history();
  status_ = "Track removed from saved set";
}

// ---- applying a release ----

void AppState::apply_release_to(const ApplyTarget& target, const ReleaseTrack& release) {
  // Each case ends in a change or in a refusal, and a refusal throws, so remember_vinyl() at the
  // end is reached only once the target has been corrected.
  switch (target.kind) {
    case ApplyTarget::Kind::current:
      apply_manual_correction(release.artist, release.title, release.artwork, "discogs", &release.metadata);
      status_ = "Current track corrected from Discogs";
      break;
    case ApplyTarget::Kind::history: {
      Record* entry = edit_history_entry(require_id(target.history_id, kChooseHistoryEntry));
      if (!entry) history_entry_gone();
      // The comparison with the track on air comes before the entry takes the release's names, so
      // it rests on what was stored.
      if (is_entry_of(*entry, track_)) write_release(track_, release);
      write_release(*entry, release);
      status_ = "Track history corrected from Discogs";
      save_history();
      break;
    }
    case ApplyTarget::Kind::saved: {
      // Both ids are needed, as the next line dereferences them.
      if (!target.set_id || !target.track_id) refuse(RefusalKind::invalid, kChooseSavedTrack);
      json::object* record = edit_saved_track(*target.set_id, *target.track_id);
      if (!record) saved_track_gone();
      write_release(*record, release);
      status_ = "Saved track corrected from Discogs";
      save_history();
      break;
    }
  }
  // A fresh record, not the corrected one, so the target's id and times are not carried over. A
  // release without artwork gives null here, whereas write_release() leaves the old cover in
  // place. Metadata is copied last and replaces a field of the same name.
  Record remembered{{"artist", release.artist},
                    {"title", release.title},
                    {"artwork", release.artwork ? json::value(*release.artwork) : json::value(nullptr)},
                    {"source", "discogs"}};
  for (const auto& item : release.metadata) remembered[item.key()] = item.value();
  remember_vinyl(remembered);
}

}  // namespace corvane::core
