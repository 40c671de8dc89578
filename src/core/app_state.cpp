// AppState construction and the candidate reset shared by many operations.
#include "core/app_state.hpp"

namespace corvane::core {

AppState::AppState(Clock& clock, Store* store) : clock_(clock), store_(store) {
  track = unknown_track(clock_.utc_now());
  track_since = clock_.monotonic();
  last_current_match_at = track_since;
  load_history();
}

bool AppState::track_shown() const { return current_key() != kNoTrackKey; }

void AppState::clear_candidates() {
  double now_ = now();
  last_candidate.reset();
  candidate_count = 0;
  candidate_streak = 0;
  candidate_history.clear();
  candidate_since.reset();
  track_since = now_;
  last_current_match_at = now_;
  waiting_after_silence = false;
  consecutive_no_matches = 0;
  current_reconfirmations = 0;
}

}  // namespace corvane::core
