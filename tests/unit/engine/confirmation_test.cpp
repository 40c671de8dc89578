// Confirmation engine: vote timing, streaks, ties, ignored keys, stale tracks, the
// placeholder and silence, driven by timed samples on a fake clock.
#include <optional>
#include <vector>

#include "engine_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

using Confirmation = EngineTest;

// One timed sample: the time is in seconds relative to kStart, and switches is the value
// accept_match must return for it.
struct Step {
  double at;
  const char* artist;
  bool switches;
};

// One timing scenario with its own two settings, both in seconds. The steps run in order against a
// state of their own.
struct SwitchCase {
  const char* name;
  std::int64_t switch_delay;
  std::int64_t minimum_display;
  std::optional<double> shown_since;  // X is confirmed at this time; none: searching
  std::vector<Step> steps;
};

// With a track shown and a delay of 10, votes at 0, 3, 6 and 9 are enough in number but span only
// 9 seconds, so the vote at 12 switches. In the brief-display row, B has been heard for 12 seconds
// at 13, yet X must stay until 20. In the last row, B has four votes over 16 seconds but its
// streak is back to only 2.
TEST_F(Confirmation, SwitchTiming) {
  const std::vector<SwitchCase> cases = {
      {"searching: three votes heard for four seconds", 10, 20, std::nullopt,
       {{0, "A", false}, {2, "A", false}, {4, "A", true}}},
      {"searching: three votes too close together, a fourth at the cap", 10, 20, std::nullopt,
       {{0, "A", false}, {1, "A", false}, {2, "A", false}, {4, "A", true}}},
      {"searching: candidate delay follows a shorter switch delay", 2, 20, std::nullopt,
       {{0, "A", false}, {1, "A", false}, {2, "A", true}}},
      {"shown: four votes must be heard for the switch delay", 10, 20, -30.0,
       {{0, "B", false}, {3, "B", false}, {6, "B", false}, {9, "B", false}, {12, "B", true}}},
      {"shown briefly: the minimum display time holds the switch", 10, 20, 0.0,
       {{1, "B", false}, {4, "B", false}, {7, "B", false}, {10, "B", false}, {13, "B", false},
        {19.5, "B", false}, {20, "B", true}}},
      {"settings of 0: votes, streak and majority suffice", 0, 0, 0.0,
       {{0.5, "B", false}, {0.5, "B", false}, {0.5, "B", false}, {0.5, "B", true}}},
      {"shown: streak broken by another track", 10, 20, -30.0,
       {{0, "B", false}, {5, "B", false}, {11, "B", false}, {15, "C", false}, {16, "B", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts by moving the clock back before its earliest sample, which is at -34 for the
    // rows shown since -30.
    clock.set(kStart - 100);
    // The store is declared before the state that receives its address, and both are new for each
    // row so that no votes carry over.
    MemoryStore own_store;
    core::AppState fresh(clock, &own_store);
    core::AppStateTestAccess::settings(fresh) = {c.switch_delay, c.minimum_display};
    if (c.shown_since) {
      // Three samples over four seconds meet the searching rules for every setting used here, so X
      // is confirmed exactly at shown_since.
      for (double t : {*c.shown_since - 4, *c.shown_since - 2, *c.shown_since}) {
        at(t);
        fresh.accept_match(track("X"));
      }
      ASSERT_EQ(artist_of(fresh.track()), "X");
    }
    for (const auto& step : c.steps) {
      at(step.at);
      EXPECT_EQ(fresh.accept_match(track(step.artist)), step.switches) << "at " << step.at;
    }
  }
}

// Follows one complete switch: the countdown before it, the replaced and recorded tracks after it,
// and which parts of the vote are cleared.
TEST_F(Confirmation, SwitchReplacesShownTrackAndRecordsIt) {
  confirm(-30, "X");
  for (double t : {0.0, 3.0, 6.0, 9.0}) ASSERT_FALSE(sample(t, "B"));
  // B was first heard at 0 and the clock stands at 9, leaving one of the ten seconds.
  EXPECT_EQ(state.seconds_until_switch(), 1);
  EXPECT_FALSE(state.transitioning());  // not listening
  core::AppStateTestAccess::listening(state) = true;
  EXPECT_TRUE(state.transitioning());

  at(12);
  auto incoming = track("b", "SONG (Radio Edit)");  // same key as the earlier samples
  ASSERT_TRUE(state.accept_match(incoming));
  // The track shown is the record that completed the vote, not the earlier sample with the other
  // spelling.
  EXPECT_EQ(state.track(), incoming);
  ASSERT_TRUE(state.previous_track());
  EXPECT_EQ(artist_of(*state.previous_track()), "X");
  ASSERT_EQ(state.history().size(), 2u);
  EXPECT_EQ(core::record_text(state.history().back(), "updated_at"), core::record_text(incoming, "updated_at"));
  EXPECT_EQ(state.confirmation().candidate_history.size(), 0u);
  EXPECT_EQ(state.confirmation().track_since, kStart + 12);
  EXPECT_EQ(state.confirmation().last_candidate, "b::song");  // survives the switch
  EXPECT_GE(store.saves, 2);

  // A third track starts a new streak: the leader of the last vote is the current track.
  sample(13, "C");
  EXPECT_EQ(state.confirmation().candidate_streak, 1);
}

// Each sample is compared with the leader of the last vote. C differs from leader B, so the streak
// drops to 1, but B still leads. The next B therefore matches the leader and makes it 2, although
// the sample just before it was C.
TEST_F(Confirmation, StreakFollowsTheLeaderNotThePreviousSample) {
  confirm(-30, "X");
  std::vector<int> streaks;
  double t = 0;
  for (const char* artist : {"B", "B", "C", "B"}) {
    sample(t++, artist);
    streaks.push_back(state.confirmation().candidate_streak);
  }
  EXPECT_EQ(streaks, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(state.confirmation().last_candidate, "b::song");
  // This counts the leader's votes only: three for B out of four samples.
  EXPECT_EQ(state.confirmation().candidate_count, 3);

  sample(t++, "X");  // the current track: no vote, streak gone
  EXPECT_EQ(state.confirmation().candidate_streak, 0);
  EXPECT_EQ(state.confirmation().candidate_history.size(), 4u);
  EXPECT_EQ(state.confirmation().last_current_match_at, kStart + 4);

  sample(t++, "B");
  at(t++);
  state.note_no_match();  // a miss: streak gone, votes kept
  EXPECT_EQ(state.confirmation().candidate_streak, 0);
  // B now has votes at 0, 1, 3 and 5. The list holds five samples because C's vote is still in it.
  EXPECT_EQ(state.confirmation().candidate_count, 4);
  EXPECT_EQ(state.confirmation().candidate_history.size(), 5u);
}

// C and B have two votes each, and B was heard last. Its candidate_since is the time of its own
// first vote, 1, not the start of the list.
TEST_F(Confirmation, TieGoesToTheMostRecentlyHeardKey) {
  for (double t = 0; const char* artist : {"C", "B", "C", "B"}) EXPECT_FALSE(sample(t++, artist));
  EXPECT_EQ(state.confirmation().last_candidate, "b::song");
  EXPECT_EQ(state.confirmation().candidate_count, 2);
  EXPECT_EQ(state.confirmation().candidate_since, kStart + 1);

  // While searching the list keeps four samples: C at 0 drops out.
  sample(4, "D");
  EXPECT_EQ(state.confirmation().candidate_history.size(), 4u);
  // The list is now B, C, B, D, so B leads with two votes.
  EXPECT_EQ(state.confirmation().last_candidate, "b::song");
  EXPECT_EQ(state.confirmation().candidate_since, kStart + 1);
}

// The three spellings share one key and so count as three votes. The display takes the last
// spelling, not the first.
TEST_F(Confirmation, SwitchTakesTheLeadersLatestRecord) {
  sample(0, "Artist");
  sample(2, "ARTIST");
  ASSERT_TRUE(sample(4, "artist."));
  EXPECT_EQ(current_artist(), "artist.");
}

// The expected windows fit the larger of 35 seconds and the switch delay plus 20: a delay of 15
// still gives 35, and 16 gives 36.
TEST_F(Confirmation, VoteWindowFollowsTheSwitchDelay) {
  struct Case {
    std::int64_t delay;
    double window;
  };
  for (auto [delay, window] : {Case{0, 35}, Case{15, 35}, Case{16, 36}, Case{120, 140}}) {
    SCOPED_TRACE(delay);
    // A vote exactly as old as the window is kept; one half a second older is dropped.
    for (auto [later, kept] : {std::pair{window, 2u}, std::pair{window + 0.5, 1u}}) {
      // The same state serves every pass and the clock goes back to 0 each time, so votes from the
      // previous pass must go first.
      state.drop_vote();
      core::AppStateTestAccess::settings(state).switch_delay_seconds = delay;
      sample(0, "B");
      sample(later, "C");
      EXPECT_EQ(state.confirmation().candidate_history.size(), kept) << "second sample at " << later;
    }
  }
}

TEST_F(Confirmation, SecondsUntilSwitchRoundsUp) {
  // With nothing shown and no candidate, the whole searching delay remains.
  EXPECT_EQ(state.seconds_until_switch(), 4);  // searching, no candidate
  confirm(-30, "X");
  EXPECT_EQ(state.seconds_until_switch(), 10);
  sample(0, "B");
  // At 7.7 there are 2.3 seconds left, shown as 3; at 9.5 half a second shows as 1. Past the delay
  // the result is 0 and never negative.
  for (auto [t, expected] : {std::pair{7.7, 3}, std::pair{8.0, 2}, std::pair{9.5, 1}, std::pair{12.0, 0}}) {
    at(t);
    EXPECT_EQ(state.seconds_until_switch(), expected) << "at " << t;
  }
  at(40);
  state.apply_manual_correction("M", "Song", std::nullopt);  // shown from 40: the display wait dominates
  sample(41, "C");
  at(42);
  // M must be shown until 60, leaving 18 seconds, while C's own wait would end at 51. The longer
  // wait counts.
  EXPECT_EQ(state.seconds_until_switch(), 18);
}

// An ignored key casts no vote and leaves the miss count alone, but it still proves that something
// was recognised.
TEST_F(Confirmation, SuppressedAndRejectedKeysOnlyStampTheLastMatch) {
  confirm(0, "X");
  state.hide_mistaken_track();  // X suppressed and rejected
  sample(1, "B");
  at(2);
  state.note_no_match();
  auto votes = state.confirmation().candidate_history.size();

  EXPECT_FALSE(sample(3, "X"));
  // This time matters elsewhere: a recent match postpones the interval after silence.
  EXPECT_EQ(state.confirmation().last_recognition_match_at, kStart + 3);
  EXPECT_EQ(state.confirmation().consecutive_no_matches, 1);
  EXPECT_EQ(state.confirmation().candidate_history.size(), votes);

  // Still ignored once another track has been confirmed, until recognition is retried.
  confirm(10, "C");
  // Confirming C lifts the suppression, but X is also rejected, and that lasts until
  // retry_recognition.
  EXPECT_FALSE(state.confirmation().suppressed_track_key);
  sample(11, "X");
  EXPECT_TRUE(state.confirmation().candidate_history.empty());
  state.retry_recognition();
  sample(12, "X");
  EXPECT_EQ(state.confirmation().candidate_history.size(), 1u);
}

// The defaults describe normal conditions: listening, audible input and a fresh level reading.
// Each row changes only the condition it tests.
struct MissCase {
  const char* name;
  std::vector<double> misses;
  std::optional<std::size_t> ends_at;  // index of the miss that ends the track
  bool listening = true;
  double level = 0.1;
  double reading_age = 0.5;
};

// The last match is at 0, so no miss before 24 ends the track. With misses at 5, 10, 15 and 25,
// the third comes too early and the fourth ends it; a miss at exactly 24 is late enough. The level
// reading must be less than two seconds old.
TEST_F(Confirmation, StaleTrackEndsAfterMissesWithActiveAudio) {
  const std::vector<MissCase> cases = {
      {"three misses spanning 24 seconds", {10, 20, 30}, 2},
      {"misses too soon after the last match", {5, 10, 15, 25}, 3},
      {"exactly 24 seconds after the last match", {8, 16, 23.9, 24}, 3},
      {"not listening", {10, 20, 30, 40}, std::nullopt, false},
      {"input below the silence level", {10, 20, 30, 40}, std::nullopt, true, 0.0003},
      {"level reading two seconds old", {10, 20, 30, 40}, std::nullopt, true, 0.1, 2.0},
      {"level reading just under two seconds old", {10, 20, 30}, 2, true, 0.1, 1.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(kStart - 100);
    MemoryStore own_store;
    core::AppState fresh(clock, &own_store);
    for (double t : {-4.0, -2.0, 0.0}) {
      at(t);
      fresh.accept_match(track("A"));
    }
    core::AppStateTestAccess::listening(fresh) = c.listening;
    for (std::size_t i = 0; i < c.misses.size(); ++i) {
      // The reading is taken reading_age seconds before the miss, so the miss sees a level of
      // exactly that age.
      at(c.misses[i] - c.reading_age);
      core::AppStateTestAccess::readings(fresh).input_level = c.level;
      fresh.note_input_level();
      at(c.misses[i]);
      bool ended = fresh.note_no_match();
      // An empty ends_at equals no index, so those rows expect false for every miss.
      EXPECT_EQ(ended, c.ends_at == i) << "miss " << i;
      if (ended) {
        EXPECT_EQ(core::record_text(fresh.track(), "source"), "unidentified");
        EXPECT_EQ(core::record_text(fresh.history().back(), "source"), "unidentified");
        EXPECT_EQ(artist_of(*fresh.previous_track()), "A");
        // The ended track's key is suppressed, so a late match of it cannot vote it straight back
        // in.
        EXPECT_EQ(fresh.confirmation().suppressed_track_key, "a::song");
        EXPECT_EQ(fresh.status(), "Previous track ended — new track not identified yet");
      }
    }
    if (!c.ends_at) {
      // Silence may still end the track, but misses never make a placeholder.
      for (const auto& entry : fresh.history()) EXPECT_NE(core::record_text(entry, "source"), "unidentified");
    }
  }
}

// All three sources count as confirmed by hand. Neither six misses with audio nor 19 seconds of
// silence may remove such a track, but a regular vote still can.
TEST_F(Confirmation, ManuallyConfirmedTrackSurvivesMissesAndSilenceButNotRecognition) {
  double base = 0;
  for (const char* source : {"manual", "twitch", "discogs"}) {
    SCOPED_TRACE(source);
    at(base);
    state.apply_manual_correction("M", "Song", std::nullopt, source);
    core::AppStateTestAccess::listening(state) = true;
    // With no earlier match on record, no grace period can be what keeps the track during the
    // silence.
    core::AppStateTestAccess::vote(state).last_recognition_match_at = core::kNever;
    for (double t = 10; t <= 60; t += 10) EXPECT_FALSE(miss_with_audio(base + t));
    level(base + 61, 0);
    level(base + 80, 0);
    EXPECT_EQ(current_artist(), "M");
    // A loud reading ends the silence so that it does not run on into the next source's round.
    level(base + 81, 0.1);
    base += 100;
  }
  // By now M has been shown for 100 seconds, so only the switch delay holds B back: four votes by
  // 9 are refused and the one at 10 switches.
  for (double t : {0.0, 3.0, 6.0, 9.0}) EXPECT_FALSE(sample(base + t, "B"));
  EXPECT_TRUE(sample(base + 10, "B"));
}

// While searching, the third miss is enough, without the 24 second wait that protects a shown
// track.
TEST_F(Confirmation, MissesWhileSearchingSaveOnePlaceholder) {
  core::AppStateTestAccess::listening(state) = true;
  EXPECT_TRUE(state.transitioning());
  EXPECT_FALSE(miss_with_audio(1));
  EXPECT_FALSE(miss_with_audio(2));
  EXPECT_FALSE(miss_with_audio(3));
  EXPECT_EQ(source(), "unidentified");
  EXPECT_EQ(state.status(), "Track not identified — saved as ID — ID");
  EXPECT_FALSE(state.transitioning());
  // These misses follow the placeholder and must not add further entries for the same unknown
  // track.
  for (double t = 4; t < 40; ++t) miss_with_audio(t);
  ASSERT_EQ(state.history().size(), 1u);
  // The entry is copied because confirming B rewrites it. Its id and identified_at must survive,
  // while updated_at follows the new track.
  auto placeholder = state.history().back();

  // A confirmed track fills in the placeholder's entry.
  confirm(44, "B");
  ASSERT_EQ(state.history().size(), 1u);
  EXPECT_EQ(artist_of(state.history().back()), "B");
  EXPECT_EQ(state.history().back().at("id"), placeholder.at("id"));
  EXPECT_EQ(state.history().back().at("identified_at"), placeholder.at("identified_at"));
  EXPECT_EQ(state.history().back().at("updated_at"), state.track().at("updated_at"));
  // The placeholder was never a real track, so it does not become the previous one.
  EXPECT_FALSE(state.previous_track());
}

// last_match is in seconds relative to kStart, or kNever for no match at all.
struct SilenceCase {
  const char* name;
  const char* current;  // "recognised", "unidentified", "unknown" or "manual"
  double last_match;
  std::vector<std::pair<double, double>> readings;  // (time, level)
  std::optional<double> interval_at;
};

// The expected times fit two waits that must both pass: 10 seconds of silence and 20 seconds since
// the last match. A match at -15 allows the interval at 10, and one at -5 delays it to 15. A loud
// reading at 5 restarts the silence at 6, giving 16.
TEST_F(Confirmation, SilenceStartsTheIntervalAfterTheGracePeriod) {
  const std::vector<SilenceCase> cases = {
      {"recognised, last match long before", "recognised", -15, {{0, 0}, {9.9, 0}, {10, 0}}, 10},
      {"recognised, recent match", "recognised", -5, {{0, 0}, {10, 0}, {14.9, 0}, {15, 0}}, 15},
      {"no match ever", "recognised", core::kNever, {{0, 0}, {10, 0}}, 10},
      {"a loud reading restarts the clock", "recognised", -15, {{0, 0}, {5, 0.1}, {6, 0}, {15, 0}, {16, 0}}, 16},
      {"a reading at the silence level is not silent", "recognised", -15,
       {{0, 0}, {5, core::SILENCE_LEVEL}, {6, 0}, {15, 0}, {16, 0}}, 16},
      {"the ID placeholder ends too", "unidentified", -15, {{0, 0}, {10, 0}}, 10},
      {"nothing to end while searching", "unknown", -15, {{0, 0}, {10, 0}, {30, 0}}, std::nullopt},
      {"a manual correction stays", "manual", -15, {{0, 0}, {10, 0}, {30, 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(kStart - 100);
    MemoryStore own_store;
    core::AppState fresh(clock, &own_store);
    std::string current = c.current;
    // The track is placed directly, so no samples are needed and the last match time can be chosen
    // freely below.
    if (current == "recognised") core::AppStateTestAccess::track(fresh) = track("A");
    if (current == "unidentified") fresh.mark_unidentified_track();
    if (current == "manual") fresh.apply_manual_correction("A", "Song", std::nullopt);
    // kNever is a marker rather than an offset, so it is passed on without adding kStart.
    core::AppStateTestAccess::vote(fresh).last_recognition_match_at = c.last_match == core::kNever ? core::kNever : kStart + c.last_match;
    std::optional<double> started;
    for (auto [t, value] : c.readings) {
      at(t);
      core::AppStateTestAccess::readings(fresh).input_level = value;
      fresh.note_input_level();
      // Only the first reading that starts the interval is recorded; later ones must not move the
      // time.
      if (!started && fresh.confirmation().waiting_after_silence) started = t;
    }
    EXPECT_EQ(started, c.interval_at);
    if (started) {
      EXPECT_EQ(fresh.status(), "No audio — showing interval");
      EXPECT_EQ(core::record_text(fresh.track(), "source"), "unknown");
      if (current == "recognised") {
        EXPECT_EQ(fresh.confirmation().suppressed_track_key, "a::song");
        EXPECT_EQ(artist_of(*fresh.previous_track()), "A");
      }
    }
  }
}

// Two matches of the key already shown end the wait, and the counter then returns to 0 for the
// next use.
TEST_F(Confirmation, IntervalWaitEndsAfterTwoSamplesOfTheCurrentKey) {
  state.enter_interval();
  ASSERT_TRUE(state.confirmation().waiting_after_silence);
  at(1);
  state.accept_match(track("ID", "ID"));
  EXPECT_TRUE(state.confirmation().waiting_after_silence);
  at(2);
  state.accept_match(track("ID", "ID"));
  EXPECT_FALSE(state.confirmation().waiting_after_silence);
  EXPECT_EQ(state.confirmation().current_reconfirmations, 0);
}

// drop_vote clears the candidate, its count, its start time and the samples. How long the track
// has been shown and how many misses were counted describe the track rather than the vote, so they
// stay.
TEST_F(Confirmation, NewTimingSettingsDropTheVoteButKeepTheClocks) {
  confirm(0, "X");
  sample(1, "B");
  sample(2, "B");
  at(3);
  state.note_no_match();
  state.drop_vote();
  EXPECT_FALSE(state.confirmation().last_candidate);
  EXPECT_EQ(state.confirmation().candidate_count, 0);
  EXPECT_TRUE(state.confirmation().candidate_history.empty());
  EXPECT_FALSE(state.confirmation().candidate_since);
  EXPECT_EQ(state.confirmation().track_since, kStart);
  EXPECT_EQ(state.confirmation().consecutive_no_matches, 1);
}

// While searching, three votes are required and the delay is at most 4 seconds: 10 gives 4, and 0
// gives 0. Once a track is shown, it takes four votes and the full switch delay, here 7.
TEST_F(Confirmation, RequiredVotesAndDelayDependOnAShownTrack) {
  core::AppStateTestAccess::settings(state).switch_delay_seconds = 10;
  EXPECT_EQ(state.confirmations_required(), 3);
  EXPECT_EQ(state.candidate_delay(), 4);
  core::AppStateTestAccess::settings(state).switch_delay_seconds = 0;
  EXPECT_EQ(state.candidate_delay(), 0);
  confirm(0, "X");
  core::AppStateTestAccess::settings(state).switch_delay_seconds = 7;
  EXPECT_EQ(state.confirmations_required(), 4);
  EXPECT_EQ(state.candidate_delay(), 7);
}

}  // namespace
}  // namespace corvane::testing
