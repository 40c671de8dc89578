// Corrections, the interval and the current-set history: the operations with which the DJ
// and moderators put the overlay right, and the two ways a track enters the history.
#include <algorithm>

#include "core/app_state.hpp"
#include "util/json_util.hpp"

namespace corvane::core {

void AppState::add_to_history(const Record& record, std::optional<std::string> started_at) {
  if (track_key(record) == kNoTrackKey && record_text(record, "source") != "unidentified") return;
  Record entry = record;
  entry["id"] = next_history_id++;
  entry["identified_at"] = utc_text();
  // A record that was an entry before keeps its start; one entered by hand starts now.
  if (started_at) {
    entry["started_at"] = *started_at;
  } else if (record_text(entry, "started_at").empty()) {
    entry["started_at"] = entry["identified_at"];
  }
  auto& entries = edit_history();
  entries.push_back(std::move(entry));
  if (entries.size() > HISTORY_LIMIT) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(HISTORY_LIMIT));
  }
  save_history();
}

void AppState::replace_current(const Record& record, std::optional<std::string> started_at) {
  Record replaced = std::move(track);
  track = record;
  if (history_.empty() || !is_entry_of(history_.back(), replaced)) {
    add_to_history(track, std::move(started_at));
    return;
  }
  Record& entry = edit_history().back();
  Record filled = track;
  if (auto it = entry.find("id"); it != entry.end()) filled["id"] = it->value();
  if (auto it = entry.find("identified_at"); it != entry.end()) {
    filled["identified_at"] = it->value();
  } else {
    filled["identified_at"] = util::member(track, "updated_at");
  }
  // A correction renames the track; it started when its entry says it did.
  if (auto it = entry.find("started_at"); it != entry.end()) {
    filled["started_at"] = it->value();
  } else if (started_at) {
    filled["started_at"] = *started_at;
  }
  entry = std::move(filled);
  save_history();
}

void AppState::hide_mistaken_track() {
  std::string old_key = current_key();
  Removal removal;
  removal.at = now();
  removal.record = track;
  removal.key_was_rejected = rejected_track_keys.contains(old_key);
  removal.suppressed_before = suppressed_track_key;
  if (!history_.empty() && is_entry_of(history_.back(), track)) {
    removal.entry = history_.back();
    edit_history().pop_back();
    save_history();
  }
  track = unknown_track(clock().utc_now());
  removal.left_on_air = track;
  if (old_key != kNoTrackKey || removal.entry) last_removal = std::move(removal);
  clear_candidates();
  if (old_key != kNoTrackKey) {
    suppressed_track_key = old_key;
    rejected_track_keys.insert(old_key);
  } else {
    suppressed_track_key.reset();
  }
  status = "Track ID removed by a moderator";
}

bool AppState::restore_previous_track() {
  if (!previous_track) {
    status = "There is no previous track available to restore";
    return false;
  }
  Record mistaken = track;
  if (!history_.empty() && is_entry_of(history_.back(), mistaken)) edit_history().pop_back();
  track = *previous_track;
  bool has_entry = std::any_of(history_.begin(), history_.end(),
                               [&](const Record& entry) { return is_entry_of(entry, track); });
  if (!has_entry) add_to_history(track);
  if (history_.size() >= 2) {
    previous_track = history_[history_.size() - 2];
  } else {
    previous_track.reset();
  }
  clear_candidates();
  std::string mistaken_key = track_key(mistaken);
  // After an interval the suppressed key is the restored track's own: keep it so that the
  // ended track does not switch straight back in when restored by mistake.
  if (mistaken_key != kNoTrackKey) {
    suppressed_track_key = mistaken_key;
    rejected_track_keys.insert(mistaken_key);
  }
  double now_ = now();
  track_since = now_;
  last_current_match_at = now_;
  waiting_after_silence = false;
  consecutive_no_matches = 0;
  status = "Wrong ID removed — previous track restored";
  save_history();
  return true;
}

void AppState::enter_interval(std::string_view new_status) {
  std::string old_key = current_key();
  if (old_key != kNoTrackKey) previous_track = track;
  track = unknown_track(clock().utc_now());
  clear_candidates();
  if (old_key != kNoTrackKey) {
    suppressed_track_key = old_key;
  } else {
    suppressed_track_key.reset();
  }
  waiting_after_silence = true;
  status = std::string(new_status);
}

void AppState::mark_unidentified_track(std::string_view new_status) {
  if (record_text(track, "source") == "unidentified") {
    status = std::string(new_status);
    return;
  }
  std::string old_key = current_key();
  if (old_key != kNoTrackKey) previous_track = track;
  clear_candidates();
  Record placeholder = unknown_track(clock().utc_now());
  placeholder["source"] = "unidentified";
  track = std::move(placeholder);
  add_to_history(track);
  if (old_key != kNoTrackKey) {
    suppressed_track_key = old_key;
  } else {
    suppressed_track_key.reset();
  }
  status = std::string(new_status);
}

void AppState::retry_recognition() {
  suppressed_track_key.reset();
  rejected_track_keys.clear();
  clear_candidates();
  if (!track_shown() && record_text(track, "source") != "unidentified") waiting_after_silence = true;
  status = "Recognition refreshed — listening for the current track";
}

void AppState::undo_removal() {
  if (!last_removal || now() - last_removal->at > UNDO_SECONDS) {
    throw Refusal(RefusalKind::conflict, "There is nothing to undo");
  }
  Removal& removal = *last_removal;
  if (removal.kind == Removal::Kind::wrong_id) {
    if (track != removal.left_on_air) {
      throw Refusal(RefusalKind::conflict, "Too late to undo — another track is on air now");
    }
    std::string key = track_key(removal.record);
    track = removal.record;
    if (removal.entry) edit_history().push_back(*removal.entry);
    if (!removal.key_was_rejected) rejected_track_keys.erase(key);
    suppressed_track_key = removal.suppressed_before;
    clear_candidates();
    status = "Removal undone — the track is back on air";
  } else {
    // Back in its place among the entries, which are kept in the order of their ids.
    auto& entries = edit_history();
    std::int64_t id = removal.record.at("id").as_int64();
    auto place = std::find_if(entries.begin(), entries.end(), [id](const Record& entry) {
      auto it = entry.find("id");
      return it != entry.end() && it->value().is_int64() && it->value().as_int64() > id;
    });
    entries.insert(place, removal.record);
    if (entries.size() > HISTORY_LIMIT) {
      entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(HISTORY_LIMIT));
    }
    status = "Track back in the history";
  }
  last_removal.reset();
  save_history();
}

void AppState::hide_overlay_id() {
  overlay_hidden = true;
  status = "Track ID hidden on the overlay";
}

void AppState::show_overlay_id() {
  overlay_hidden = false;
  status = "Track ID visible on the overlay";
}

void AppState::apply_manual_correction(std::string_view artist, std::string_view title,
                                       std::optional<std::string> artwork, std::string_view source,
                                       const json::object* metadata) {
  Record record{{"artist", artist.empty() ? std::string_view("ID") : artist},
                {"title", title.empty() ? std::string_view("ID") : title},
                {"artwork", artwork ? json::value(*artwork) : json::value(nullptr)},
                {"source", source},
                {"updated_at", utc_text()}};
  if (metadata) {
    for (const auto& item : *metadata) record[item.key()] = item.value();
  }
  bound_texts(record);
  replace_current(record);
  clear_candidates();
  suppressed_track_key.reset();
  status = source == "manual" ? "Track corrected manually" : "Track corrected from Twitch chat";
}

void AppState::correct_current_by_hand(std::string_view artist, std::string_view title, std::string_view artwork) {
  if (artist.empty() || title.empty()) throw Refusal(RefusalKind::invalid, "Enter both the artist and track title");
  std::optional<std::string> cover;
  if (!artwork.empty()) cover = std::string(artwork);
  apply_manual_correction(artist, title, std::move(cover), "manual");
}

}  // namespace corvane::core
