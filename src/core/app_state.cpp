// AppState construction and the candidate reset shared by many operations.
#include "core/app_state.hpp"
#include "core/bounds.hpp"
#include "util/json_util.hpp"

#include <chrono>

namespace corvane::core {

AppState::AppState(Clock& clock, Store* store) : clock_(clock), store_(store) {
  auto started = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.utc_now().time_since_epoch());
  // A thousand revisions per millisecond of the clock: a later run always starts above
  // anything an earlier run reached, and the numbers stay exact in JavaScript.
  std::int64_t first_revision = started.count() * 1000;
  revisions_ = ListRevisions{first_revision, first_revision, first_revision};
  track_ = unknown_track(clock_.utc_now());
  vote_.track_since = clock_.monotonic();
  vote_.last_current_match_at = vote_.track_since;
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
  vote_.last_candidate.reset();
  vote_.candidate_count = 0;
  vote_.candidate_streak = 0;
  vote_.candidate_history.clear();
  vote_.candidate_since.reset();
  vote_.track_since = now_;
  vote_.last_current_match_at = now_;
  vote_.waiting_after_silence = false;
  vote_.consecutive_no_matches = 0;
  vote_.current_reconfirmations = 0;
}

std::string bounded_name(std::string_view utf8, std::size_t count) {
  return util::trim(util::first_code_points(util::trim(utf8), count));
}

std::int64_t take_id(std::int64_t& counter, const std::function<bool(std::int64_t)>& taken) {
  if (counter <= LARGEST_ID) return counter++;
  std::int64_t id = LARGEST_ID;
  while (id > 1 && taken(id)) --id;
  return id;
}

}  // namespace corvane::core
