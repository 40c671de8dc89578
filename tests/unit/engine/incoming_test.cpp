// The incoming track: what the DJ is shown while it is confirmed, taking it on air at once,
// turning it down until a retry, and undoing a one-click removal.
#include "engine_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

using Incoming = EngineTest;
using Undo = EngineTest;

// Feeds samples of a second track while another may be on air and checks what the DJ sees and can
// do before the switch. A candidate collects votes in the confirmation state, and incoming_view()
// reports them, or null when nothing is coming in. The DJ can take the candidate at once or turn
// it down, which blocks its key until a retry. The Undo tests remove a track or an entry, then
// call undo_removal(), which works once, for a limited time, and only while no other track has
// gone on air.
TEST_F(Incoming, TheCandidateIsShownWithItsVotesWhileItIsConfirmed) {
  EXPECT_TRUE(state.incoming_view().is_null());
  confirm(0, "A");
  EXPECT_TRUE(state.incoming_view().is_null()) << "the track on air is not incoming";
  sample(30, "A");
  EXPECT_TRUE(state.incoming_view().is_null());
  sample(32, "B");
  sample(36, "B");
  auto view = state.incoming_view();
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view.at("artist"), "B");
  EXPECT_EQ(view.at("title"), "Song");
  EXPECT_EQ(view.at("votes"), 2);
  EXPECT_EQ(view.at("votes_required"), 4);
}

// Past its votes the candidate only waits out the switch delay: the view says for how long,
// so the page need not count votes beyond the threshold.
TEST_F(Incoming, PastItsVotesTheCandidateShowsTheSecondsLeftUntilTheSwitch) {
  confirm(0, "A");
  // The longer delay is set directly after A is on air, so it affects only the switch to B.
  core::AppStateTestAccess::settings(state).switch_delay_seconds = 30;
  // Four samples over nine seconds reach the required votes, but the 30-second delay counted from
  // 40 is not over, so none of them switches.
  for (double t : {40.0, 43.0, 46.0, 49.0}) ASSERT_FALSE(sample(t, "B"));
  auto view = state.incoming_view();
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view.at("votes"), 4);
  // The switch is due at 40 + 30 = 70, and at 49 that leaves 21 seconds.
  EXPECT_EQ(view.at("switch_in_seconds"), 21) << "heard first at 40 s, 30 s of delay";
  at(69.5);
  // Half a second is left at 69.5; it is rounded up, so the view does not show 0 before the switch
  // is due.
  EXPECT_EQ(state.incoming_view().at("switch_in_seconds"), 1);
  at(71);
  // Time alone does not switch the track. The count stops at 0 instead of turning negative, and
  // the sample at 72 makes the change.
  EXPECT_EQ(state.incoming_view().at("switch_in_seconds"), 0) << "due: the next sample switches";
  EXPECT_TRUE(sample(72, "B"));
}

// Two votes of the four required are enough here, because the DJ's decision replaces the remaining
// ones. A moves to the previous track and keeps its entry.
TEST_F(Incoming, AcceptNowPutsTheCandidateOnAirAndKeepsThePlayedTrack) {
  confirm(0, "A");
  sample(30, "B");
  sample(33, "B");
  int saves = store.saves;
  at(34);
  state.accept_incoming_track();
  EXPECT_EQ(current_artist(), "B");
  EXPECT_EQ(source(), "manual") << "confirmed by the DJ: silence and misses do not end it";
  EXPECT_EQ(artists(state.history()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(artist_of(*state.previous_track()), "A");
  EXPECT_TRUE(state.incoming_view().is_null());
  EXPECT_FALSE(state.confirmation().last_candidate);
  EXPECT_EQ(state.status(), "Incoming track accepted");
  EXPECT_GT(store.saves, saves);
}

TEST_F(Incoming, AcceptNowStartsTheTrackWhenItWasFirstHeard) {
  confirm(0, "A");
  sample(30, "B");
  // Read while the clock still stands at 30, before the second sample moves it on.
  std::string first_heard = state.utc_text();
  sample(33, "B");
  at(34);
  state.accept_incoming_track();
  // Counted back from the monotonic clock: equal to the millisecond.
  EXPECT_EQ(std::string(state.history().back().at("started_at").as_string()).substr(0, 23), first_heard.substr(0, 23));
}

TEST_F(Incoming, AcceptNowFillsInTheUnidentifiedPlaceholder) {
  state.mark_unidentified_track();
  auto placeholder = state.history().back();
  // A single sample is enough to accept, and the track takes over the placeholder's entry and id
  // instead of adding a second one.
  sample(2, "B");
  state.accept_incoming_track();
  ASSERT_EQ(state.history().size(), 1u);
  EXPECT_EQ(state.history().back().at("id"), placeholder.at("id"));
  EXPECT_EQ(current_artist(), "B");
}

TEST_F(Incoming, NotThisOneKeepsTheTrackAndIgnoresTheCandidateUntilARetry) {
  confirm(0, "A");
  sample(30, "B");
  sample(33, "B");
  state.reject_incoming_track();
  EXPECT_EQ(current_artist(), "A");
  EXPECT_TRUE(state.incoming_view().is_null());
  EXPECT_EQ(state.confirmation().candidate_count, 0);
  EXPECT_EQ(state.status(), "Incoming track turned down — ignored until you retry recognition");
  // Twelve samples over 44 seconds, far more than the four over twelve seconds that would normally
  // switch, so only the rejection can be keeping B out.
  for (double t = 36; t <= 80; t += 4) EXPECT_FALSE(sample(t, "B")) << t;
  EXPECT_TRUE(state.incoming_view().is_null()) << "the turned-down track does not come back";
  EXPECT_EQ(current_artist(), "A");

  state.retry_recognition();
  // After the retry the usual four samples, from 108 to 120, bring B on air.
  confirm(120, "B");
  EXPECT_EQ(current_artist(), "B");
}

TEST_F(Incoming, BothRefuseWhenNothingIsComingInAndChangeNothing) {
  confirm(0, "A");
  sample(30, "A");
  int saves = store.saves;
  std::string status = state.status();
  // Both operations have the same signature, so a list of member pointers runs them through the
  // same checks. Unlike a refused restore, these refusals leave the status line untouched.
  for (auto operation : {&core::AppState::accept_incoming_track, &core::AppState::reject_incoming_track}) {
    try {
      (state.*operation)();
      ADD_FAILURE() << "no refusal";
    } catch (const core::Refusal& refusal) {
      EXPECT_EQ(refusal.kind, core::RefusalKind::conflict);
    }
  }
  EXPECT_EQ(current_artist(), "A");
  EXPECT_TRUE(state.confirmation().rejected_track_keys.empty());
  EXPECT_EQ(state.status(), status);
  EXPECT_EQ(store.saves, saves);
}

TEST_F(Undo, UndoingARemovedWrongIdPutsTrackAndEntryBack) {
  confirm(0, "A");
  confirm(30, "B");
  auto entry = state.history().back();
  auto on_air = state.track();
  at(31);
  state.hide_mistaken_track();
  // Nine seconds after the removal, still within the time allowed for undoing.
  at(40);
  state.undo_removal();
  // The whole record is compared, update time included, so the restored track still matches its
  // restored entry.
  EXPECT_EQ(state.track(), on_air);
  ASSERT_EQ(artists(state.history()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(state.history().back(), entry);
  EXPECT_FALSE(state.confirmation().rejected_track_keys.contains("b::song"));
  EXPECT_FALSE(state.confirmation().suppressed_track_key);
  EXPECT_EQ(state.status(), "Removal undone — the track is back on air");
  EXPECT_THROW(state.undo_removal(), core::Refusal) << "undone once only";
}

// The middle entry of three is deleted, which shows that undo puts it back between its neighbours
// and not at the end.
TEST_F(Undo, UndoingADeletedEntryPutsItBackInItsPlace) {
  confirm(0, "A");
  confirm(30, "B");
  confirm(60, "C");
  auto entries = state.history();
  state.delete_history_entry(entries[1].at("id").as_int64());
  EXPECT_EQ(artists(state.history()), (std::vector<std::string>{"A", "C"}));
  int saves = store.saves;
  state.undo_removal();
  EXPECT_EQ(state.history(), entries);
  EXPECT_EQ(state.status(), "Track back in the history");
  EXPECT_GT(store.saves, saves);
}

// Each refusal leaves the track and the history as they were.
TEST_F(Undo, RefusedWithNothingToUndoTooLateOrWhenReplaced) {
  auto refused = [&](const char* why) {
    SCOPED_TRACE(why);
    auto on_air = state.track();
    auto history = state.history();
    EXPECT_THROW(state.undo_removal(), core::Refusal);
    EXPECT_EQ(state.track(), on_air);
    EXPECT_EQ(state.history(), history);
  };
  refused("nothing removed");

  confirm(0, "A");
  at(1);
  state.hide_mistaken_track();
  // The removal happened at 1, so this is one second past the limit.
  at(1 + core::UNDO_SECONDS + 1);
  refused("the undo time is over");

  // B is used because A stays ignored after its removal and could not be confirmed again without a
  // retry.
  confirm(100, "B");
  at(101);
  state.hide_mistaken_track();
  // The clock stays at 101, so the time limit cannot be the reason for this refusal; only the new
  // track can.
  state.apply_manual_correction("C", "Other", std::nullopt);
  refused("another track went on air");
}

}  // namespace
}  // namespace corvane::testing
