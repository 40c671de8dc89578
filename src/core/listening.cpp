// Listening, the control page's level readings and the status line while samples are
// identified: the road from the DJ's audio into the confirmation engine.
#include <algorithm>
#include <cmath>

#include "core/app_state.hpp"
#include "util/json_util.hpp"

namespace corvane::core {

namespace {

// Both ends are accepted, and the test comes after rounding, so 59.5 becomes 60 and counts, while
// 59.4 becomes 59 and does not.
constexpr double kSlowestTempo = 60;
constexpr double kFastestTempo = 200;
constexpr std::size_t kKeyLimit = 32;  // code points

double clamp_unit(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

void AppState::set_listening(bool on) {
  listening_ = on;
  status_ = on ? "Listening" : "Stopped";
}

void AppState::note_reading(const LevelReading& reading) {
  double now_ = now();
  // Starts as all zeros, so a reading with fewer bands is padded with zeros and one with more is
  // cut to VISUALIZER_BANDS.
  std::vector<double> bands(VISUALIZER_BANDS, 0.0);
  for (std::size_t i = 0; i < VISUALIZER_BANDS && i < reading.bands.size(); ++i) bands[i] = clamp_unit(reading.bands[i]);
  readings_.visualizer = std::move(bands);
  readings_.input_level = clamp_unit(reading.level);

  // Three cases: no bpm in the reading leaves the last tempo alone, an explicitly empty one clears
  // it, and a number in range replaces it. 127.5 is stored as 128 and 126.5 as 126. A number out
  // of range changes neither the tempo nor its time, so the old one goes on ageing toward the
  // cut-off in dj_data().
  if (reading.bpm) {
    if (!*reading.bpm) {
      readings_.live_bpm.reset();
      readings_.live_bpm_updated_at = kNever;
    } else if (double rounded = std::nearbyint(**reading.bpm);  // halves go to the even neighbour
               rounded >= kSlowestTempo && rounded <= kFastestTempo) {
      readings_.live_bpm = static_cast<std::int64_t>(rounded);
      readings_.live_bpm_updated_at = now_;
    }
  }
  // The same scheme for the key: an absent one changes nothing, a blank one clears it, and other
  // text is stored, cut to kKeyLimit.
  if (reading.key) {
    std::string key = util::trim(*reading.key);
    if (key.empty()) {
      readings_.live_key.clear();
      readings_.live_key_updated_at = kNever;
    } else {
      readings_.live_key = util::first_code_points(key, kKeyLimit);
      readings_.live_key_updated_at = now_;
    }
  }
  note_input_level();
}

void AppState::begin_recognition() { status_ = "Checking track…"; }

void AppState::note_recognition_failure(RecognitionFailure failure) {
  status_ = failure == RecognitionFailure::timed_out ? "Recognition timed out — trying again"
                                                     : "Recognition error — trying again";
}

void AppState::note_miss() {
  // A stale track that ended has set the status line itself.
  if (note_no_match()) return;
  // The order is a priority: an unidentified track is reported ahead of a wait after silence,
  // should both hold.
  if (record_text(track_, "source") == "unidentified") {
    status_ = "Track not identified — saved as ID — ID";
  } else if (vote_.waiting_after_silence) {
    status_ = "Finding the next track…";
  } else {
    status_ = "No match — keeping current track";
  }
}

MatchOutcome AppState::note_match(Record heard) {
  heard["source"] = "automatic";
  heard["updated_at"] = utc_text();
  // From here on the record from match_vinyl() counts, not the heard one: its key is the one
  // reported. The status comes after accept_match() so that it describes the vote as that call
  // left it.
  MatchOutcome outcome{match_vinyl(heard), false};
  outcome.changed = accept_match(outcome.record);
  set_match_status(track_key(outcome.record), outcome.changed);
  return outcome;
}

void AppState::set_match_status(const std::string& key, bool changed) {
  if (changed) {
    status_ = "Track identified";
  } else if (vote_.suppressed_track_key && *vote_.suppressed_track_key == key) {
    status_ = "Interval mode — waiting for a different track";
  } else if (vote_.last_candidate && *vote_.last_candidate != current_key()) {
    // With 2 votes of 3 and 4 seconds to go this ends in "confirming 2/3, 4s"; with no wait left
    // the seconds are omitted.
    status_ = "Incoming track detected — confirming " + std::to_string(vote_.candidate_count) + "/" +
              std::to_string(confirmations_required());
    if (auto remaining = seconds_until_switch(); remaining > 0) status_ += ", " + std::to_string(remaining) + "s";
  } else {
    status_ = "Current track confirmed";
  }
}

MatchOutcome AppState::note_witnessed_match(Record named, std::string_view witness, std::string_view label) {
  // The DJ's own tags stand as they are: the vinyl library's names are for records the
  // software does not know.
  named["source"] = "automatic";
  named["named_by"] = std::string(witness);
  named["updated_at"] = utc_text();
  bound_texts(named);
  MatchOutcome outcome{named, false};
  const std::string key = track_key(named);
  bool ignored = (vote_.suppressed_track_key && key == *vote_.suppressed_track_key) || vote_.rejected_track_keys.contains(key);
  // With a minimum of 30 seconds, a track on air for 12 is not replaced directly and the match
  // goes through accept_match() below. With nothing shown there is no minimum to wait for.
  bool shown_long_enough = !track_shown() || now() - vote_.track_since >= static_cast<double>(settings_.minimum_display_seconds);
  if (ignored || key == current_key() || !shown_long_enough) {
    // On air already (by the audio's votes before the software spoke): the DJ's tags replace
    // the service's spelling, once.
    if (key == current_key() && !track_.contains("named_by") && record_text(track_, "source") == "automatic") {
      track_["artist"] = named["artist"];
      track_["title"] = named["title"];
      track_["named_by"] = named["named_by"];
      // Only the last history entry is considered, and it changes only if it belongs to the track
      // on air.
      if (!history_.empty() && is_entry_of(history_.back(), track_)) {
        Record& entry = edit_history().back();
        entry["artist"] = named["artist"];
        entry["title"] = named["title"];
        entry["named_by"] = named["named_by"];
        save_history();
      }
    }
    outcome.changed = accept_match(named);
    set_match_status(key, outcome.changed);
    return outcome;
  }
  // When its first sample was heard, if it was already being voted for.
  double first_heard = now();
  // A track with no earlier vote keeps the present time. If its first vote came 12 seconds ago,
  // switch_to() receives a time 12 seconds before the current UTC time, not the moment the
  // software's name arrived.
  for (const CandidateEntry& entry : vote_.candidate_history) {
    if (entry.key == key) {
      first_heard = entry.first_vote_at;
      break;
    }
  }
  vote_.last_recognition_match_at = now();
  note_recognized_track(key);
  auto ago = std::chrono::duration<double>(now() - first_heard);
  switch_to(named, iso_time(clock().utc_now() - std::chrono::duration_cast<std::chrono::microseconds>(ago)));
  vote_.last_candidate = key;
  outcome.changed = true;
  status_ = "Track identified — the audio agrees with " + std::string(label);
  return outcome;
}

}  // namespace corvane::core
