// Corrections, the interval and the current-set history: the operations with which the DJ
// and moderators put the overlay right, and the two ways a track enters the history.
#include <algorithm>

#include "core/app_state.hpp"
#include "core/bounds.hpp"
#include "util/json_util.hpp"

namespace corvane::core {

// A record without a track key enters the history only when its source is "unidentified"; others
// are dropped without a word to the caller.
void AppState::add_to_history(const Record& record, std::optional<std::string> started_at) {
  if (track_key(record) == kNoTrackKey && record_text(record, "source") != "unidentified") return;
  Record entry = record;
  // The callback tells take_id which ids an entry already holds.
  entry["id"] = take_id(next_history_id_, [this](std::int64_t id) { return find_history_entry(id) != nullptr; });
  entry["identified_at"] = utc_text();
  // A record that was an entry before keeps its start; one entered by hand starts now.
  if (started_at) {
    entry["started_at"] = *started_at;
  } else if (record_text(entry, "started_at").empty()) {
    entry["started_at"] = entry["identified_at"];
  }
  auto& entries = edit_history();
  entries.push_back(std::move(entry));
  // The newest entries sit at the back, so one entry over the limit costs exactly the first one.
  if (entries.size() > HISTORY_LIMIT) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(HISTORY_LIMIT));
  }
  save_history();
}

void AppState::replace_current(const Record& record, std::optional<std::string> started_at) {
  // The old track is moved out first because is_entry_of needs it below, to tell whether the
  // newest entry belongs to the track being replaced. If so, that entry is rewritten in place;
  // otherwise the new track gets its own entry.
  Record replaced = std::move(track_);
  track_ = record;
  if (history_.empty() || !is_entry_of(history_.back(), replaced)) {
    add_to_history(track_, std::move(started_at));
    return;
  }
  Record& entry = edit_history().back();
  Record filled = track_;
  // The entry keeps its own id, so a correction neither renumbers nor reorders the history.
  if (auto it = entry.find("id"); it != entry.end()) filled["id"] = it->value();
  if (auto it = entry.find("identified_at"); it != entry.end()) {
    filled["identified_at"] = it->value();
  } else {
    filled["identified_at"] = util::member(track_, "updated_at");
  }
  // A correction renames the track; it started when its entry says it did.
  if (auto it = entry.find("started_at"); it != entry.end()) {
    filled["started_at"] = it->value();
  } else if (started_at) {
    // The caller's start counts only when the entry has none.
    filled["started_at"] = *started_at;
  }
  entry = std::move(filled);
  save_history();
}

void AppState::hide_mistaken_track() {
  // Everything undo_removal needs is copied into the Removal before any state changes.
  std::string old_key = current_key();
  Removal removal;
  removal.at = now();
  removal.record = track_;
  // Read before the insert below, so that undoing erases the key only if this removal added it.
  removal.key_was_rejected = vote_.rejected_track_keys.contains(old_key);
  removal.suppressed_before = vote_.suppressed_track_key;
  if (!history_.empty() && is_entry_of(history_.back(), track_)) {
    removal.entry = history_.back();
    edit_history().pop_back();
    save_history();
  }
  track_ = unknown_track(clock().utc_now());
  // undo_removal compares the track on air with this copy and refuses once they differ.
  removal.left_on_air = track_;
  // With neither a key nor an entry there is nothing to bring back, so an earlier removal stays
  // undoable.
  if (old_key != kNoTrackKey || removal.entry) last_removal_ = std::move(removal);
  clear_candidates();
  if (old_key != kNoTrackKey) {
    vote_.suppressed_track_key = old_key;
    vote_.rejected_track_keys.insert(old_key);
  } else {
    vote_.suppressed_track_key.reset();
  }
  status_ = "Track ID removed by a moderator";
}

void AppState::restore_previous_track() {
  if (!previous_track_) {
    // The status line says why as well: the DJ may have pressed it from the chat.
    status_ = "There is no previous track available to restore";
    throw Refusal(RefusalKind::conflict, status_);
  }
  Record mistaken = track_;
  // The mistaken entry goes first, or the choice of the next previous track below would count it.
  if (!history_.empty() && is_entry_of(history_.back(), mistaken)) edit_history().pop_back();
  track_ = *previous_track_;
  // The restored track often has an entry already; searching the whole list avoids a second one.
  bool has_entry = std::any_of(history_.begin(), history_.end(),
                               [&](const Record& entry) { return is_entry_of(entry, track_); });
  if (!has_entry) add_to_history(track_);
  if (history_.size() >= 2) {
    // The entry before the newest becomes the next step back. With A, B, C and C mistaken, C is
    // popped, B goes on air and A is now the previous track.
    previous_track_ = history_[history_.size() - 2];
  } else {
    previous_track_.reset();
  }
  clear_candidates();
  std::string mistaken_key = track_key(mistaken);
  // After an interval the suppressed key is the restored track's own: keep it so that the
  // ended track does not switch straight back in when restored by mistake.
  if (mistaken_key != kNoTrackKey) {
    vote_.suppressed_track_key = mistaken_key;
    vote_.rejected_track_keys.insert(mistaken_key);
  }
  double now_ = now();
  // The restored track counts as starting and matching right now, so times measured from these
  // fields begin afresh.
  vote_.track_since = now_;
  vote_.last_current_match_at = now_;
  vote_.waiting_after_silence = false;
  vote_.consecutive_no_matches = 0;
  status_ = "Wrong ID removed — previous track restored";
  // add_to_history saves only when it ran; this call also writes out the pop when the entry was
  // already there.
  save_history();
}

void AppState::enter_interval(std::string_view new_status) {
  std::string old_key = current_key();
  // A track without a key does not replace previous_track_, so going into an interval from a
  // placeholder keeps the last named track restorable. The history is not touched here.
  if (old_key != kNoTrackKey) previous_track_ = track_;
  track_ = unknown_track(clock().utc_now());
  clear_candidates();
  if (old_key != kNoTrackKey) {
    vote_.suppressed_track_key = old_key;
  } else {
    vote_.suppressed_track_key.reset();
  }
  vote_.waiting_after_silence = true;
  status_ = std::string(new_status);
}

void AppState::mark_unidentified_track(std::string_view new_status) {
  // A repeated call changes only the status line, so one unidentified stretch makes one history
  // entry.
  if (record_text(track_, "source") == "unidentified") {
    status_ = std::string(new_status);
    return;
  }
  std::string old_key = current_key();
  if (old_key != kNoTrackKey) previous_track_ = track_;
  clear_candidates();
  Record placeholder = unknown_track(clock().utc_now());
  // Must be set before add_to_history, which would otherwise drop a record without a key.
  placeholder["source"] = "unidentified";
  track_ = std::move(placeholder);
  add_to_history(track_);
  if (old_key != kNoTrackKey) {
    vote_.suppressed_track_key = old_key;
  } else {
    vote_.suppressed_track_key.reset();
  }
  status_ = std::string(new_status);
}

void AppState::retry_recognition() {
  // Forgetting both the suppressed and the rejected keys lets tracks removed earlier be recognised
  // again.
  vote_.suppressed_track_key.reset();
  vote_.rejected_track_keys.clear();
  clear_candidates();
  if (!track_shown() && record_text(track_, "source") != "unidentified") vote_.waiting_after_silence = true;
  status_ = "Recognition refreshed — listening for the current track";
}

void AppState::undo_removal() {
  // Exactly UNDO_SECONDS after the removal still counts as in time. Refusals leave last_removal_
  // as it is.
  if (!last_removal_ || now() - last_removal_->at > UNDO_SECONDS) {
    throw Refusal(RefusalKind::conflict, "There is nothing to undo");
  }
  Removal& removal = *last_removal_;
  if (removal.kind == Removal::Kind::wrong_id) {
    // The whole record is compared, so any change to the placeholder since the removal blocks the
    // undo.
    if (track_ != removal.left_on_air) {
      throw Refusal(RefusalKind::conflict, "Too late to undo — another track is on air now");
    }
    std::string key = track_key(removal.record);
    track_ = removal.record;
    if (removal.entry) edit_history().push_back(*removal.entry);
    if (!removal.key_was_rejected) vote_.rejected_track_keys.erase(key);
    vote_.suppressed_track_key = removal.suppressed_before;
    clear_candidates();
    status_ = "Removal undone — the track is back on air";
  } else {
    // Back in its place among the entries, which are kept in the order of their ids.
    auto& entries = edit_history();
    std::int64_t id = removal.record.at("id").as_int64();
    // Finds the first entry with a larger id: id 6 returning among 3, 5, 8 goes before 8. With no
    // larger id it goes to the end, and entries without an integer id are passed over.
    auto place = std::find_if(entries.begin(), entries.end(), [id](const Record& entry) {
      auto it = entry.find("id");
      return it != entry.end() && it->value().is_int64() && it->value().as_int64() > id;
    });
    entries.insert(place, removal.record);
    if (entries.size() > HISTORY_LIMIT) {
      entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(HISTORY_LIMIT));
    }
    status_ = "Track back in the history";
  }
  // `removal` refers into last_removal_, so this reset has to come after its last use. It also
  // makes each removal undoable only once.
  last_removal_.reset();
  save_history();
}

void AppState::hide_overlay_id() {
  // Only the flag and the status line change; the track, the history and the votes stay as they
  // are.
  overlay_hidden_ = true;
  status_ = "Track ID hidden on the overlay";
}

void AppState::show_overlay_id() {
  overlay_hidden_ = false;
  status_ = "Track ID visible on the overlay";
}

void AppState::apply_manual_correction(std::string_view artist, std::string_view title,
                                       std::optional<std::string> artwork, std::string_view source,
                                       const json::object* metadata) {
  // An empty name becomes "ID": no artist with the title "Intro" is shown as "ID" and "Intro".
  Record record{{"artist", artist.empty() ? std::string_view("ID") : artist},
                {"title", title.empty() ? std::string_view("ID") : title},
                {"artwork", artwork ? json::value(*artwork) : json::value(nullptr)},
                {"source", source},
                {"updated_at", utc_text()}};
  if (metadata) {
    // Metadata is written last and so overrides the members set above, even artist or source.
    // bound_texts follows it so that these texts are limited too.
    for (const auto& item : *metadata) record[item.key()] = item.value();
  }
  bound_texts(record);
  replace_current(record);
  clear_candidates();
  // Only the suppressed key is lifted; the rejected keys stay.
  vote_.suppressed_track_key.reset();
  status_ = source == "manual" ? "Track corrected manually" : "Track corrected from Twitch chat";
}

void AppState::correct_current_by_hand(std::string_view artist, std::string_view title, std::string_view artwork) {
  if (artist.empty() || title.empty()) throw Refusal(RefusalKind::invalid, "Enter both the artist and track title");
  std::optional<std::string> cover;
  // An empty artwork text is passed on as no value, which is stored as null rather than as "".
  if (!artwork.empty()) cover = std::string(artwork);
  apply_manual_correction(artist, title, std::move(cover), "manual");
}

}  // namespace corvane::core
