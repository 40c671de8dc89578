// When each history entry's track was first heard (`started_at`): the first sample that
// voted for it, a manual entry's own time, kept through corrections, absent from old files.
#include "core/tracklist.hpp"
#include "engine_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

class StartedAt : public EngineTest {
 protected:
  // The fake clock's UTC time at a test time, as microseconds since the epoch.
  static core::UtcMicros utc_at(double seconds) {
    return 1'765'800'000'000'000LL + static_cast<core::UtcMicros>((kStart + seconds) * 1e6);
  }

  static core::UtcMicros time_of(const core::Record& entry, const char* key) {
    auto parsed = core::parse_utc_time(core::record_text(entry, key));
    EXPECT_TRUE(parsed) << key << " = " << core::record_text(entry, key);
    return parsed.value_or(0);
  }

  // Every utc_now() call adds a microsecond to the fake clock; a test makes far fewer than 10,000.
  static void expect_near(core::UtcMicros actual, double seconds) {
    EXPECT_NEAR(static_cast<double>(actual - utc_at(seconds)), 0.0, 10'000.0);
  }
};

TEST_F(StartedAt, TheFirstVotingSampleStartsTheTrack) {
  struct Sample {
    double at;
    const char* artist;
  };
  struct Case {
    const char* name;
    bool x_shown;                 // track X is on air from -36
    std::vector<Sample> samples;  // the last one switches the track in
    double first_heard;
  };
  const std::vector<Case> cases = {
      {"searching: three votes", false, {{0, "A"}, {2, "A"}, {4, "A"}}, 0},
      {"a shown track replaced", true, {{0, "B"}, {3, "B"}, {6, "B"}, {9, "B"}, {12, "B"}}, 0},
      // At 15 the cap of five pushes out the sample at 0; the vote still began there.
      {"first vote pushed out by the cap", true,
       {{0, "B"}, {3, "C"}, {6, "B"}, {9, "C"}, {12, "B"}, {15, "B"}, {18, "B"}}, 0},
      // A vote older than the 35 s window is forgotten, and the track starts again.
      {"first vote left the window", false, {{0, "B"}, {40, "B"}, {42, "B"}, {44, "B"}}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(kStart - 100);
    MemoryStore own_store;
    core::AppState fresh(clock, &own_store);
    if (c.x_shown) {
      for (double t : {-40.0, -38.0, -36.0}) {
        at(t);
        fresh.accept_match(track("X"));
      }
      ASSERT_EQ(artist_of(fresh.track()), "X");
    }
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      at(c.samples[i].at);
      bool last = i + 1 == c.samples.size();
      ASSERT_EQ(fresh.accept_match(track(c.samples[i].artist)), last) << "at " << c.samples[i].at;
    }
    const auto& entry = fresh.history().back();
    ASSERT_EQ(artist_of(entry), c.samples.back().artist);
    expect_near(time_of(entry, "started_at"), c.first_heard);
    expect_near(time_of(entry, "identified_at"), c.samples.back().at);
    EXPECT_FALSE(fresh.track().contains("started_at"));  // the overlay's record stays as recognised
  }
}

TEST_F(StartedAt, ManualEntriesStartWhenEntered) {
  at(5);
  state.apply_manual_correction("Typed", "In", std::nullopt);
  ASSERT_EQ(state.history().size(), 1u);
  EXPECT_EQ(state.history().back().at("started_at"), state.history().back().at("identified_at"));

  at(20);
  state.mark_unidentified_track();
  EXPECT_EQ(state.history().back().at("started_at"), state.history().back().at("identified_at"));
}

TEST_F(StartedAt, CorrectionsAndAFilledPlaceholderKeepTheStart) {
  confirm(4, "A");
  boost::json::value first_heard = state.history().back().at("started_at");
  at(30);
  state.apply_manual_correction("A corrected", "Song", std::nullopt);
  ASSERT_EQ(state.history().size(), 1u);
  EXPECT_EQ(artist_of(state.history().back()), "A corrected");
  EXPECT_EQ(state.history().back().at("started_at"), first_heard);

  // The placeholder stood for the track from its own time, before the first vote.
  at(100);
  state.mark_unidentified_track();
  boost::json::value placeholder_start = state.history().back().at("started_at");
  confirm(140, "B");
  ASSERT_EQ(state.history().size(), 2u);
  EXPECT_EQ(artist_of(state.history().back()), "B");
  EXPECT_EQ(state.history().back().at("started_at"), placeholder_start);
  expect_near(time_of(state.history().back(), "started_at"), 100);
}

TEST_F(StartedAt, HeardEarlierMovesTheStartBackOnly) {
  confirm(14, "A");  // first vote at 10
  struct Case {
    const char* name;
    double heard_since;
    double expected;
  };
  // Audio from before the first vote moves the start back; later audio never forward.
  for (const Case& c : {Case{"earlier", 2, 2}, Case{"later than the start", 12, 2}, Case{"earlier still", -20, -20}}) {
    SCOPED_TRACE(c.name);
    at(16);
    state.note_track_heard_since(kStart + c.heard_since);
    expect_near(time_of(state.history().back(), "started_at"), c.expected);
  }
  // Once the entry is no longer the track on screen, nothing changes.
  state.mark_unidentified_track();
  std::size_t entries = state.history().size();
  state.note_track_heard_since(kStart - 60);
  EXPECT_EQ(state.history().size(), entries);
  expect_near(time_of(state.history()[entries - 2], "started_at"), -20);
}

TEST_F(StartedAt, OldFilesStayWithoutIt) {
  MemoryStore old_store;
  old_store.data = R"({"history": [{"id": 3, "artist": "Old", "title": "Entry", "artwork": null, "source": "automatic",
    "updated_at": "2025-01-01T20:00:00.000000+00:00", "identified_at": "2025-01-01T20:00:01.000000+00:00"}],
    "next_history_id": 4})";
  core::AppState loaded(clock, &old_store);
  ASSERT_EQ(loaded.history().size(), 1u);
  EXPECT_FALSE(loaded.history().front().contains("started_at"));
  loaded.save_history();
  EXPECT_EQ(old_store.data->find("started_at"), std::string::npos);

  // A correction of an old entry keeps falling back to its time of identification.
  core::AppStateTestAccess::track(loaded) = loaded.history().front();
  loaded.apply_manual_correction("Old", "Renamed", std::nullopt);
  EXPECT_FALSE(loaded.history().front().contains("started_at"));
  EXPECT_EQ(loaded.history().front().at("identified_at"), "2025-01-01T20:00:01.000000+00:00");
}

}  // namespace
}  // namespace corvane::testing
