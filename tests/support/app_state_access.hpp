// Sets up engine states in tests that only long runs of operations would reach (a vote half
// way, a reading of a given age, a counter past stored ids, lists filled to their limits).
#pragma once

#include <vector>

#include "core/app_state.hpp"

namespace corvane::core {

struct AppStateTestAccess {
  static Confirmation& vote(AppState& state) { return state.vote_; }
  static LiveReadings& readings(AppState& state) { return state.readings_; }
  static Record& track(AppState& state) { return state.track_; }
  static std::optional<Record>& previous_track(AppState& state) { return state.previous_track_; }
  static json::object& display(AppState& state) { return state.display_; }
  static json::object& twitch(AppState& state) { return state.twitch_; }
  static bool& listening(AppState& state) { return state.listening_; }
  static bool& onboarding_complete(AppState& state) { return state.onboarding_complete_; }
  static std::int64_t& next_set_id(AppState& state) { return state.next_set_id_; }
  static TimingSettings& settings(AppState& state) { return state.settings_; }
  // The lists as stored; changing one moves its revision on, as an operation would.
  static std::vector<Record>& history(AppState& state) { return state.edit_history(); }
  static std::vector<SavedSet>& saved_sets(AppState& state) { return state.edit_saved_sets(); }
  static std::vector<Record>& vinyl_library(AppState& state) { return state.edit_vinyl_library(); }
};

}  // namespace corvane::core
