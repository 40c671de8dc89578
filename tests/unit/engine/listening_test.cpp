// Listening, level readings and the status line while samples are identified, against the
// engine alone.
#include <optional>
#include <string>

#include "engine_fixture.hpp"

namespace corvane::testing {
namespace {

using core::LevelReading;

// The tempo is optional twice over. An empty outer value means the reading says nothing about
// tempo, while a filled outer value around an empty inner one means the tempo is known to be gone.
// The defaults leave out both tempo and key.
core::LevelReading reading(double level, std::optional<std::optional<double>> bpm = {},
                           std::optional<std::string> key = {}) {
  return LevelReading{std::vector<double>(core::VISUALIZER_BANDS, 0.5), level, bpm, std::move(key)};
}

class Listening : public EngineTest {};

TEST_F(Listening, ReadingsAreClampedAndTempoAndKeyFollowTheirRules) {
  at(0);
  // Both ends are overshot: a band of 3.0 and a level of 7.0 must come back as 1.0, and the band
  // set to -1.0 as 0.0.
  LevelReading loud{std::vector<double>(core::VISUALIZER_BANDS, 3.0), 7.0, {}, {}};
  loud.bands[0] = -1.0;
  state.note_reading(loud);
  EXPECT_EQ(state.readings().visualizer[0], 0.0);
  EXPECT_EQ(state.readings().visualizer[1], 1.0);
  EXPECT_EQ(state.readings().input_level, 1.0);

  struct Case {
    std::optional<std::optional<double>> bpm;
    std::optional<std::string> key;
    // Empty here means that no tempo is left after the row.
    std::optional<std::int64_t> bpm_after;
    std::string key_after;
  };
  // Each row starts from 128 BPM and "8A".
  const Case cases[] = {
      {{}, {}, 128, "8A"},                                  // absent: both stay
      {std::optional<double>(), std::string(), {}, ""},     // null / empty: both forgotten
      {124.5, " A minor ", 124, "A minor"},                 // halves go to the even neighbour; trimmed
      {125.5, std::nullopt, 126, "8A"},
      {59.4, std::nullopt, 128, "8A"},                      // out of range: the last tempo stays
      {200.4, std::nullopt, 200, "8A"},
      {200.6, std::nullopt, 128, "8A"},
      {std::nullopt, std::string(40, 'k'), 128, std::string(32, 'k')},  // the first 32 code points
  };
  // The range applies to the rounded tempo: 200.4 becomes 200 and is stored, while 200.6 becomes
  // 201 and is refused.
  for (const auto& c : cases) {
    // A refused or absent value keeps what was there before, so every row needs this known start.
    // Without it the 59.4 row would still show 126 from the row above it.
    state.note_reading(reading(0.1, 128.0, std::string("8A")));
    state.note_reading(reading(0.1, c.bpm, c.key));
    EXPECT_EQ(state.readings().live_bpm, c.bpm_after);
    EXPECT_EQ(state.readings().live_key, c.key_after);
  }
}

TEST_F(Listening, TheStatusLineSaysWhatTheLastSampleDid) {
  state.set_listening(true);
  EXPECT_EQ(state.status(), "Listening");
  state.begin_recognition();
  EXPECT_EQ(state.status(), "Checking track…");
  state.note_recognition_failure(core::AppState::RecognitionFailure::timed_out);
  EXPECT_EQ(state.status(), "Recognition timed out — trying again");
  state.note_recognition_failure(core::AppState::RecognitionFailure::error);
  EXPECT_EQ(state.status(), "Recognition error — trying again");

  confirm(20, "A");
  at(21);
  EXPECT_EQ(state.note_match(track("A")).record.at("source"), "automatic");
  EXPECT_EQ(state.status(), "Current track confirmed");
  at(22);
  // One sample of B is the first of four votes, so A stays on air and the outcome reports no
  // change.
  core::MatchOutcome incoming = state.note_match(track("B"));
  EXPECT_FALSE(incoming.changed);
  EXPECT_EQ(state.status(), "Incoming track detected — confirming 1/4, 18s");
  level(23, 0.1);
  state.note_miss();
  EXPECT_EQ(state.status(), "No match — keeping current track");

  state.enter_interval();
  at(40);
  // A was on air when the interval began, so hearing it again does not end the wait.
  state.note_match(track("A"));
  EXPECT_EQ(state.status(), "Interval mode — waiting for a different track");
  state.set_listening(false);
  EXPECT_EQ(state.status(), "Stopped");
  EXPECT_FALSE(state.listening());
}

}  // namespace
}  // namespace corvane::testing
