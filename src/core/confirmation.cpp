// The match confirmation engine: votes over recognised samples, ends stale tracks and
// turns silence into the interval.
#include <algorithm>
#include <cmath>
#include <map>

#include "core/app_state.hpp"
#include "core/tracklist.hpp"

namespace corvane::core {

namespace {

// Decides from recognised samples, misses and level readings when the track on air changes.
// accept_match collects samples in vote_.candidate_history, picks a leader and hands it to
// switch_to once every condition holds; accept_incoming_track takes the leader without waiting.
// note_no_match and note_input_level work the other way and end a track that is no longer heard.
// They all share vote_, whose times are monotonic seconds; only history times are turned into UTC
// text.
constexpr double kAudioFreshSeconds = 2.0;
constexpr int kReconfirmationsAfterSilence = 2;
// The caps pair with confirmations_required: three votes out of the last four samples with no
// track shown, four out of the last five with one.
constexpr std::size_t kCandidateCapSearching = 4;
constexpr std::size_t kCandidateCapShown = 5;

// Records with one of these sources are spared by both note_no_match and note_input_level.
bool manually_confirmed(const Record& record) {
  std::string source = record_text(record, "source");
  return std::find(std::begin(MANUALLY_CONFIRMED_SOURCES), std::end(MANUALLY_CONFIRMED_SOURCES), source) !=
         std::end(MANUALLY_CONFIRMED_SOURCES);
}

// The UTC time of a monotonic moment in the recent past, as the history writes times.
std::string utc_text_at(Clock& clock, double monotonic_time) {
  // A monotonic time has no date, so its age is taken off the current UTC time: a moment 12
  // seconds ago becomes now minus 12 seconds.
  auto ago = std::chrono::duration<double>(clock.monotonic() - monotonic_time);
  return iso_time(clock.utc_now() - std::chrono::duration_cast<std::chrono::microseconds>(ago));
}

// Samples outlive the switch delay by at least 20 seconds, so they do not expire before the delay
// can be met. A delay of 10 gives 35 seconds, a delay of 30 gives 50.
double vote_window(const TimingSettings& settings) {
  return static_cast<double>(std::max<std::int64_t>(35, settings.switch_delay_seconds + 20));
}

}  // namespace

int AppState::confirmations_required() const {
  return track_shown() ? CURRENT_TRACK_CONFIRMATIONS_REQUIRED : CONFIRMATIONS_REQUIRED;
}

// With no track shown the wait is capped at 4 seconds: a setting of 10 gives 4, a setting of 2
// stays 2.
std::int64_t AppState::candidate_delay() const {
  if (track_shown()) return settings_.switch_delay_seconds;
  return std::min<std::int64_t>(4, settings_.switch_delay_seconds);
}

std::int64_t AppState::seconds_until_switch() const {
  if (!vote_.candidate_since) return candidate_delay();
  double now_ = now();
  double candidate_wait = static_cast<double>(candidate_delay()) - (now_ - *vote_.candidate_since);
  double display_wait = static_cast<double>(settings_.minimum_display_seconds) - (now_ - vote_.track_since);
  double wait = std::max(candidate_wait, display_wait);
  // Rounds up to whole seconds, never below 0. With a delay of 10 and a candidate 6.5 seconds old,
  // 3.5 remain; a minimum display of 20 with 17 elapsed leaves 3. The larger, 3.5, is reported as
  // 4.
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(wait + 0.999)));
}

// Unlike clear_candidates, this leaves track_since and the miss count alone, so the minimum
// display time and the stale check run on.
void AppState::drop_vote() {
  vote_.last_candidate.reset();
  vote_.candidate_count = 0;
  vote_.candidate_streak = 0;
  vote_.candidate_history.clear();
  vote_.candidate_since.reset();
}

void AppState::note_recognized_track(const std::string& key) {
  vote_.consecutive_no_matches = 0;
  // While waiting after silence, only samples of the current track count towards ending the wait;
  // another key, or a miss in note_no_match, starts the count again.
  if (key != current_key() || !vote_.waiting_after_silence) {
    vote_.current_reconfirmations = 0;
    return;
  }
  if (++vote_.current_reconfirmations >= kReconfirmationsAfterSilence) {
    vote_.waiting_after_silence = false;
    vote_.current_reconfirmations = 0;
  }
}

// Returns true only when this sample puts a new track on air. An ignored key returns before
// note_recognized_track, so it does not reset the miss count.
bool AppState::accept_match(const Record& heard) {
  Record record = heard;
  bound_texts(record);
  double now_ = now();
  std::string key = track_key(record);
  vote_.last_recognition_match_at = now_;
  // An ended or removed track that keeps being heard must not count as a new track or as
  // proof that something is still playing.
  if ((vote_.suppressed_track_key && key == *vote_.suppressed_track_key) || vote_.rejected_track_keys.contains(key)) return false;

  std::string current = current_key();
  note_recognized_track(key);
  bool shown = current != kNoTrackKey;

  double window = vote_window(settings_);
  std::erase_if(vote_.candidate_history, [&](const CandidateEntry& entry) { return now_ - entry.at > window; });

  if (key == current) {
    vote_.last_current_match_at = now_;
    // The rival's votes stay in the list, but its streak is gone: it needs three more matching
    // samples before it can switch.
    vote_.candidate_streak = 0;
    return false;
  }

  // The streak follows the leader of the previous vote, so one stray sample in between
  // does not restart a track that still leads.
  vote_.candidate_streak = (vote_.last_candidate && key == *vote_.last_candidate) ? vote_.candidate_streak + 1 : 1;

  auto same_key = std::find_if(vote_.candidate_history.begin(), vote_.candidate_history.end(),
                               [&](const CandidateEntry& entry) { return entry.key == key; });
  // Each new sample inherits the run's first time, so the start survives when the cap drops the
  // oldest entry.
  double first_vote_at = same_key == vote_.candidate_history.end() ? now_ : same_key->first_vote_at;
  vote_.candidate_history.push_back(CandidateEntry{now_, key, record, first_vote_at});
  std::size_t cap = shown ? kCandidateCapShown : kCandidateCapSearching;
  if (vote_.candidate_history.size() > cap) {
    vote_.candidate_history.erase(vote_.candidate_history.begin(),
                            vote_.candidate_history.end() - static_cast<std::ptrdiff_t>(cap));
  }

  struct Tally {
    int votes = 0;
    std::size_t oldest = 0;
    std::size_t newest = 0;
  };
  std::map<std::string, Tally, std::less<>> tallies;
  for (std::size_t i = 0; i < vote_.candidate_history.size(); ++i) {
    auto [it, inserted] = tallies.try_emplace(vote_.candidate_history[i].key);
    if (inserted) it->second.oldest = i;
    ++it->second.votes;
    it->second.newest = i;
  }
  const std::string* leader = nullptr;
  const Tally* best = nullptr;
  for (const auto& [candidate, tally] : tallies) {
    // On equal votes the key heard last leads: A, B, A, B gives two each and B wins. Each position
    // belongs to one key, so the map's order never decides.
    if (!best || tally.votes > best->votes || (tally.votes == best->votes && tally.newest > best->newest)) {
      leader = &candidate;
      best = &tally;
    }
  }

  vote_.last_candidate = *leader;
  vote_.candidate_count = best->votes;
  // The delay counts from the oldest sample still in the list, which can be later than
  // first_vote_at; the history's start time uses the latter.
  vote_.candidate_since = vote_.candidate_history[best->oldest].at;
  const Record& candidate = vote_.candidate_history[best->newest].record;

  bool enough_votes = vote_.candidate_count >= confirmations_required();
  bool steady = vote_.candidate_streak >= TRANSITION_CONFIRMATIONS_REQUIRED;
  bool majority = static_cast<std::size_t>(vote_.candidate_count) * 2 >= vote_.candidate_history.size();
  bool heard_long_enough = now_ - *vote_.candidate_since >= static_cast<double>(candidate_delay());
  bool shown_long_enough = !shown || now_ - vote_.track_since >= static_cast<double>(settings_.minimum_display_seconds);
  if (!(enough_votes && steady && majority && heard_long_enough && shown_long_enough)) return false;

  Record incoming = candidate;  // the list is cleared below
  std::string started_at = utc_text_at(clock(), vote_.candidate_history[best->newest].first_vote_at);
  // A switch resets like clear_candidates, except that the new track stays the leader.
  auto kept_leader = vote_.last_candidate;
  switch_to(incoming, started_at);
  vote_.last_candidate = std::move(kept_leader);
  return true;
}

void AppState::switch_to(const Record& incoming, const std::string& started_at) {
  if (track_shown()) previous_track_ = track_;
  vote_.suppressed_track_key.reset();
  // An unidentified track is handed to replace_current; otherwise the incoming track gets a
  // history entry of its own.
  if (record_text(track_, "source") == "unidentified") {
    replace_current(incoming, started_at);
  } else {
    track_ = incoming;
    add_to_history(track_, started_at);
  }
  // Also restarts track_since, from which the new track's minimum display time is counted.
  clear_candidates();
}

void AppState::note_track_heard_since(double monotonic_at) {
  if (!track_shown() || history_.empty() || !is_entry_of(history_.back(), track_)) return;
  std::string started_at = utc_text_at(clock(), monotonic_at);
  auto known = parse_utc_time(record_text(history_.back(), "started_at"));
  auto earlier = parse_utc_time(started_at);
  // Leaves before edit_history, which would move the revision on for no change. If either time
  // cannot be parsed, the new one is written.
  if (known && earlier && *earlier >= *known) return;
  edit_history().back()["started_at"] = started_at;
  save_history();
}

// The pointer leads into candidate_history, so copy the record before anything changes that list.
// After a switch the kept leader is the current track, which gives null.
const Record* AppState::incoming_candidate() const {
  if (!vote_.last_candidate || *vote_.last_candidate == current_key()) return nullptr;
  for (auto it = vote_.candidate_history.rbegin(); it != vote_.candidate_history.rend(); ++it) {
    if (it->key == *vote_.last_candidate) return &it->record;
  }
  // The leader can outlast its samples: a match of the current track expires old entries without
  // choosing a new leader.
  return nullptr;
}

void AppState::accept_incoming_track() {
  const Record* candidate = incoming_candidate();
  if (!candidate) throw Refusal(RefusalKind::conflict, "There is no incoming track to accept");
  // The search cannot fail, since incoming_candidate has just found an entry with this key.
  const auto& first_heard =
      *std::find_if(vote_.candidate_history.begin(), vote_.candidate_history.end(),
                    [&](const CandidateEntry& entry) { return entry.key == *vote_.last_candidate; });
  std::string started_at = utc_text_at(clock(), first_heard.first_vote_at);
  // Confirmed by the DJ: like a correction by hand, silence and misses do not end it.
  Record accepted = *candidate;
  accepted["source"] = "manual";
  accepted["updated_at"] = utc_text();
  switch_to(accepted, started_at);
  status_ = "Incoming track accepted";
}

void AppState::reject_incoming_track() {
  if (!incoming_candidate()) throw Refusal(RefusalKind::conflict, "There is no incoming track to turn down");
  // Must come before drop_vote, which clears last_candidate.
  vote_.rejected_track_keys.insert(*vote_.last_candidate);
  drop_vote();
  status_ = "Incoming track turned down — ignored until you retry recognition";
}

// Returns true only when a shown track was ended; marking an unidentified track while none was
// shown still returns false.
bool AppState::note_no_match() {
  double now_ = now();
  ++vote_.consecutive_no_matches;
  vote_.current_reconfirmations = 0;
  vote_.candidate_streak = 0;
  if (manually_confirmed(track_)) return false;

  // Misses end a track only while sound is arriving; quiet input is left to note_input_level.
  bool audio_active = listening_ && readings_.input_level >= SILENCE_LEVEL && now_ - readings_.visualizer_updated_at < kAudioFreshSeconds;
  if (!audio_active) return false;
  if (track_shown()) {
    // Both limits must be met: three misses within 10 seconds of the last match do not end the
    // track.
    if (vote_.consecutive_no_matches >= STALE_TRACK_MISSES && now_ - vote_.last_current_match_at >= STALE_TRACK_SECONDS) {
      mark_unidentified_track("Previous track ended — new track not identified yet");
      return true;
    }
    return false;
  }
  // The source check keeps further misses from marking the same unidentified track again.
  if (record_text(track_, "source") != "unidentified" && vote_.consecutive_no_matches >= UNIDENTIFIED_TRACK_MISSES) {
    mark_unidentified_track();
  }
  return false;
}

// Expects input_level to hold the new reading already. The time set here is what note_no_match
// checks for fresh audio.
void AppState::note_input_level() {
  double now_ = now();
  readings_.visualizer_updated_at = now_;
  if (readings_.input_level >= SILENCE_LEVEL) {
    vote_.silence_started_at.reset();
    return;
  }
  if (!vote_.silence_started_at) {
    vote_.silence_started_at = now_;
    return;
  }
  // Without this, continued silence would enter the interval again on each quiet reading.
  bool something_to_end = track_shown() || record_text(track_, "source") == "unidentified";
  // Silence since 100 with the last match at 95 passes the silence limit at 110, but the interval
  // waits until 115, when the match is 20 seconds old.
  if (now_ - *vote_.silence_started_at >= SILENCE_SECONDS && !manually_confirmed(track_) && something_to_end &&
      now_ - vote_.last_recognition_match_at >= RECOGNITION_MATCH_GRACE_SECONDS) {
    enter_interval("No audio — showing interval");
  }
}

}  // namespace corvane::core
