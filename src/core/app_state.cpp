// AppState construction and the candidate reset shared by many operations.
#include "core/app_state.hpp"

#include <chrono>

namespace corvane::core {

AppState::AppState(Clock& clock, Store* store) : clock_(clock), store_(store) {
  auto started = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.utc_now().time_since_epoch());
  // A thousand revisions per millisecond of the clock: a later run always starts above
  // anything an earlier run reached, and the numbers stay exact in JavaScript.
  std::int64_t first_revision = started.count() * 1000;
  revisions_ = ListRevisions{first_revision, first_revision, first_revision};
  track = unknown_track(clock_.utc_now());
  track_since = clock_.monotonic();
  last_current_match_at = track_since;
  load_history();
}

std::vector<Record>& AppState::edit_history() {
  ++revisions_.history;
  return history_;
}

std::vector<SavedSet>& AppState::edit_saved_sets() {
  ++revisions_.saved_sets;
  return saved_sets_;
}

std::vector<Record>& AppState::edit_vinyl_library() {
  ++revisions_.vinyl_library;
  return vinyl_library_;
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
