// A state on a fake clock and an in-memory store, with helpers to feed it samples.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_store.hpp"

namespace corvane::testing {

class EngineTest : public ::testing::Test {
 protected:
  static constexpr double kStart = 1000.0;

  // Seconds relative to the test's own zero.
  void at(double seconds) { clock.set(kStart + seconds); }

  core::Record track(const std::string& artist, const std::string& title = "Song",
                     const std::string& source = "automatic") {
    return core::Record{{"artist", artist},
                        {"title", title},
                        {"artwork", nullptr},
                        {"source", source},
                        {"updated_at", state.utc_text()}};
  }

  bool sample(double seconds, const std::string& artist) {
    at(seconds);
    return state.accept_match(track(artist));
  }

  // Switches `artist` in with the last sample at `seconds`: three samples over four seconds
  // while searching, four over twelve while a track is shown (default settings).
  void confirm(double seconds, const std::string& artist) {
    std::vector<double> times = state.track_shown() ? std::vector<double>{seconds - 12, seconds - 8, seconds - 4, seconds}
                                                    : std::vector<double>{seconds - 4, seconds - 2, seconds};
    for (std::size_t i = 0; i + 1 < times.size(); ++i) ASSERT_FALSE(sample(times[i], artist));
    ASSERT_TRUE(sample(seconds, artist));
  }

  // A level reading as the control page posts it.
  void level(double seconds, double value) {
    at(seconds);
    state.note_reading(core::LevelReading{std::vector<double>(core::VISUALIZER_BANDS, 0.0), value, {}, {}});
  }

  // A miss with a fresh, loud level reading just before it.
  bool miss_with_audio(double seconds) {
    level(seconds, 0.1);
    return state.note_no_match();
  }

  std::string artist_of(const core::Record& record) { return core::record_text(record, "artist"); }
  // The artists of a list of entries, in order.
  static std::vector<std::string> artists(const std::vector<core::Record>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(core::record_text(entry, "artist"));
    return out;
  }
  std::string current_artist() { return artist_of(state.track()); }
  std::string source() { return core::record_text(state.track(), "source"); }

  static FakeClock& started(FakeClock& fake) {
    fake.set(kStart);
    return fake;
  }

  FakeClock clock;
  MemoryStore store;
  core::AppState state{started(clock), &store};
};

}  // namespace corvane::testing
