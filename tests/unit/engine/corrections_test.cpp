// Corrections, interval and history: how each operation moves the current track, the
// previous track, the ignored keys and the history entries, and when it saves.
#include "engine_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

using Corrections = EngineTest;

// Drives the engine through recognised samples and moderator operations, then checks how the
// current track, the previous track and the history move together. Most tests first put tracks on
// air with confirm(), call one operation, and compare the result with copies taken beforehand. A
// removed or interrupted track leaves a key in the confirmation state that keeps it out of later
// votes, and retry_recognition() clears those keys. The store's save counter shows which
// operations write. The last test sends oversized texts through each operation that takes them.
TEST_F(Corrections, CorrectionRewritesTheCurrentEntryInPlace) {
  confirm(0, "A");
  confirm(30, "B");
  auto before = state.history().back();
  int saves = store.saves;

  at(31);
  boost::json::object metadata{{"discogs_release_id", 7}, {"discogs_label", "Lbl"}};
  state.apply_manual_correction("C", "New", std::string("http://art"), "discogs", &metadata);

  EXPECT_EQ(artists(state.history()), (std::vector<std::string>{"A", "C"}));
  const auto& entry = state.history().back();
  EXPECT_EQ(entry.at("id"), before.at("id"));
  EXPECT_EQ(entry.at("identified_at"), before.at("identified_at"));
  EXPECT_EQ(entry.at("updated_at"), state.track().at("updated_at"));
  EXPECT_NE(entry.at("updated_at"), before.at("updated_at"));
  EXPECT_EQ(entry.at("source"), "discogs");
  EXPECT_EQ(entry.at("discogs_release_id"), 7);
  EXPECT_EQ(state.track().at("artwork"), "http://art");
  EXPECT_EQ(artist_of(*state.previous_track()), "A");
  EXPECT_EQ(state.status(), "Track corrected from Twitch chat");
  EXPECT_GT(store.saves, saves);
}

// The interval takes A off air but leaves its entry, so the correction has no current entry to
// rewrite and appends a second one. The empty artist becomes "ID", and without a source argument
// the status says the correction was manual.
TEST_F(Corrections, CorrectionWithoutACurrentEntryAddsOne) {
  confirm(0, "A");
  state.enter_interval();
  at(5);
  state.apply_manual_correction("", "New", std::nullopt);
  EXPECT_EQ(artists(state.history()), (std::vector<std::string>{"A", "ID"}));
  EXPECT_EQ(state.track().at("artist"), "ID");
  EXPECT_EQ(state.track().at("artwork"), nullptr);
  EXPECT_EQ(state.status(), "Track corrected manually");
  // A correction also ends the interval's hold: no key stays suppressed and the engine no longer
  // waits for the next track.
  EXPECT_FALSE(state.confirmation().suppressed_track_key);
  EXPECT_FALSE(state.confirmation().waiting_after_silence);
}

// The placeholder counts as the current entry. Naming it three seconds later keeps its id and
// identification time, so the history still shows when the track was first noticed.
TEST_F(Corrections, CorrectionFillsInThePlaceholder) {
  state.mark_unidentified_track();
  auto placeholder = state.history().back();
  at(3);
  state.apply_manual_correction("B", "Song", std::nullopt);
  ASSERT_EQ(state.history().size(), 1u);
  EXPECT_EQ(state.history().back().at("id"), placeholder.at("id"));
  EXPECT_EQ(state.history().back().at("identified_at"), placeholder.at("identified_at"));
  EXPECT_EQ(artist_of(state.history().back()), "B");
}

TEST_F(Corrections, ReplaceCurrentUsesUpdatedAtWhenTheEntryHasNoIdentificationTime) {
  confirm(0, "A");
  // The key is erased through the test access, so replace_current() finds no time to carry over
  // and must fall back to the new record's updated_at.
  core::AppStateTestAccess::history(state).back().erase("identified_at");
  auto record = track("B");
  state.replace_current(record);
  EXPECT_EQ(state.history().back().at("identified_at"), record.at("updated_at"));
}

// Removal takes B's entry out and leaves nothing on air, but does not bring A back; A stays
// available as the previous track.
TEST_F(Corrections, RemovedTrackIsIgnoredUntilRetry) {
  confirm(0, "A");
  confirm(30, "B");
  at(31);
  state.hide_mistaken_track();
  EXPECT_EQ(artists(state.history()), (std::vector<std::string>{"A"}));
  EXPECT_EQ(source(), "unknown");
  // The key is the lowercased artist and title joined by two colons: "B" and "Song" give
  // "b::song". It is kept both as the suppressed key and in the rejected set, and a retry has to
  // clear both.
  EXPECT_EQ(state.confirmation().suppressed_track_key, "b::song");
  EXPECT_TRUE(state.confirmation().rejected_track_keys.contains("b::song"));
  EXPECT_EQ(state.status(), "Track ID removed by a moderator");
  EXPECT_EQ(artist_of(*state.previous_track()), "A");

  state.retry_recognition();
  EXPECT_FALSE(state.confirmation().suppressed_track_key);
  EXPECT_TRUE(state.confirmation().rejected_track_keys.empty());
  EXPECT_TRUE(state.confirmation().waiting_after_silence);  // searching: transitioning again
  // The listening flag is set directly, because transitioning() is checked here without feeding
  // the engine any audio.
  core::AppStateTestAccess::listening(state) = true;
  EXPECT_TRUE(state.transitioning());
  EXPECT_EQ(state.status(), "Recognition refreshed — listening for the current track");
}

// The status line names a moderator only for a removal from the chat.
TEST_F(Corrections, TheRemovalStatusSaysWhoRemovedWhat) {
  enum class OnAir { track, placeholder, nothing };
  struct Case {
    OnAir on_air;
    core::RemovedBy by;
    const char* status;
  };
  // Rows 1 and 2 share one text, while the DJ's wording depends on what was on air. With nothing
  // on air the call still returns normally and only sets a status.
  const Case cases[] = {
      {OnAir::track, core::RemovedBy::moderator, "Track ID removed by a moderator"},
      {OnAir::placeholder, core::RemovedBy::moderator, "Track ID removed by a moderator"},
      {OnAir::track, core::RemovedBy::dj, "Wrong ID removed — ignored until you retry recognition"},
      {OnAir::placeholder, core::RemovedBy::dj, "ID — ID entry removed"},
      {OnAir::nothing, core::RemovedBy::dj, "No track on air — nothing removed"},
  };
  double t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each round starts with nothing on air, so confirm() takes its three-sample path: for t = 100
    // the samples fall at 96, 98 and 100. The time also makes the artist name unique ("Artist
    // 100", then "Artist 300"), which matters because a removed track stays ignored and could not
    // be confirmed again.
    t += 100;
    if (c.on_air == OnAir::track) confirm(t, "Artist " + std::to_string(static_cast<int>(t)));
    if (c.on_air == OnAir::placeholder) state.mark_unidentified_track();
    state.hide_mistaken_track(c.by);
    EXPECT_EQ(state.status(), c.status);
    EXPECT_EQ(source(), "unknown");
  }
}

// The placeholder names no track, so its removal drops the entry without leaving a key that could
// block a later match.
TEST_F(Corrections, RemovingThePlaceholderRejectsNothing) {
  state.mark_unidentified_track();
  state.hide_mistaken_track();
  EXPECT_TRUE(state.history().empty());
  EXPECT_EQ(source(), "unknown");
  EXPECT_FALSE(state.confirmation().suppressed_track_key);
  EXPECT_TRUE(state.confirmation().rejected_track_keys.empty());
}

TEST_F(Corrections, RestoreWithNothingToRestore) {
  // The exception is caught by hand rather than with EXPECT_THROW, so that its kind and text can
  // be checked. ADD_FAILURE covers the case where nothing is thrown.
  try {
    state.restore_previous_track();
    ADD_FAILURE() << "nothing to restore, yet no refusal";
  } catch (const core::Refusal& refusal) {
    EXPECT_EQ(refusal.kind, core::RefusalKind::conflict);
    EXPECT_STREQ(refusal.what(), "There is no previous track available to restore");
  }
  // This refusal also writes its text to the status line, yet saves nothing.
  EXPECT_EQ(state.status(), "There is no previous track available to restore");
  EXPECT_EQ(store.saves, 0);
}

TEST_F(Corrections, RestoreReplacesAMistakenSwitch) {
  confirm(0, "A");
  confirm(30, "B");
  auto a_entry = state.history().front();
  at(31);
  state.restore_previous_track();
  EXPECT_EQ(artists(state.history()), (std::vector<std::string>{"A"}));
  // A's entry comes back unchanged, and the track takes over that entry's updated_at. Equal update
  // times are what link a track to its entry, so a fresh time here would break the link.
  EXPECT_EQ(state.history().front(), a_entry);
  EXPECT_EQ(current_artist(), "A");
  EXPECT_EQ(state.track().at("updated_at"), a_entry.at("updated_at"));
  // A has moved from previous to current, so there is nothing left to restore a second time.
  EXPECT_FALSE(state.previous_track());
  EXPECT_EQ(state.confirmation().suppressed_track_key, "b::song");
  EXPECT_TRUE(state.confirmation().rejected_track_keys.contains("b::song"));
  // The track's running time restarts at the restore, 1000 + 31, and not at the moment A was first
  // confirmed.
  EXPECT_EQ(state.confirmation().track_since, kStart + 31);
  EXPECT_EQ(state.status(), "Wrong ID removed — previous track restored");
}

// An interval is not a mistaken switch: B keeps its entry, becomes the track to restore, and is
// not rejected when it returns.
TEST_F(Corrections, RestoreAfterAnInterval) {
  confirm(0, "A");
  confirm(30, "B");
  at(40);
  state.enter_interval("Track finished — finding the next track");
  EXPECT_EQ(state.status(), "Track finished — finding the next track");
  EXPECT_EQ(state.confirmation().suppressed_track_key, "b::song");
  EXPECT_TRUE(state.confirmation().waiting_after_silence);
  int saves = store.saves;  // the interval itself saves nothing
  at(41);
  state.restore_previous_track();
  EXPECT_EQ(artists(state.history()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(current_artist(), "B");
  EXPECT_EQ(artist_of(*state.previous_track()), "A");
  EXPECT_TRUE(state.confirmation().rejected_track_keys.empty());
  EXPECT_EQ(state.confirmation().suppressed_track_key, "b::song");  // still kept out of the vote
  EXPECT_FALSE(state.confirmation().waiting_after_silence);
  EXPECT_EQ(store.saves, saves + 1);
  // B is on air again but its key is still suppressed, so another sample of it neither switches
  // nor leaves a vote behind.
  EXPECT_FALSE(sample(42, "B"));
  EXPECT_TRUE(state.confirmation().candidate_history.empty());
}

TEST_F(Corrections, RestoringATrackNoLongerInTheHistoryAddsItAgain) {
  confirm(0, "A");
  confirm(30, "B");
  // Emptying the list directly leaves the id counter alone. A had id 1 and B had id 2, so the
  // entry added by the restore gets 3.
  core::AppStateTestAccess::history(state).clear();
  state.restore_previous_track();
  ASSERT_EQ(state.history().size(), 1u);
  EXPECT_EQ(artist_of(state.history().back()), "A");
  EXPECT_EQ(state.history().back().at("id"), 3);
  EXPECT_EQ(state.history().back().at("updated_at"), state.track().at("updated_at"));
}

// The placeholder never becomes the previous track, so A survives both steps. Marking suppresses
// A's key, and the interval that follows releases it.
TEST_F(Corrections, IntervalOverThePlaceholderKeepsItsEntry) {
  confirm(0, "A");
  state.mark_unidentified_track();
  EXPECT_EQ(state.confirmation().suppressed_track_key, "a::song");
  state.enter_interval();
  EXPECT_EQ(state.status(), "Interval mode started by a moderator");
  EXPECT_EQ(artist_of(*state.previous_track()), "A");
  EXPECT_FALSE(state.confirmation().suppressed_track_key);
  EXPECT_EQ(core::record_text(state.history().back(), "source"), "unidentified");
  EXPECT_EQ(source(), "unknown");
}

TEST_F(Corrections, MarkingUnidentifiedTwiceAddsOneEntry) {
  state.mark_unidentified_track();
  state.mark_unidentified_track("again");
  EXPECT_EQ(state.history().size(), 1u);
  EXPECT_EQ(state.status(), "again");
  // The placeholder took id 1. The second call changes only the status and uses up no id.
  EXPECT_EQ(state.next_history_id(), 2);
}

// Here a track is on air, so a retry drops B's single vote but does not start waiting, unlike a
// retry after a removal.
TEST_F(Corrections, RetryWhileATrackIsShownKeepsWaitingOff) {
  confirm(0, "A");
  sample(1, "B");
  state.retry_recognition();
  EXPECT_FALSE(state.confirmation().waiting_after_silence);
  EXPECT_TRUE(state.confirmation().candidate_history.empty());
  EXPECT_FALSE(state.confirmation().last_candidate);
}

TEST_F(Corrections, OverlaySwitchesOnlyFlipTheFlag) {
  confirm(0, "A");
  auto history = state.history();
  state.hide_overlay_id();
  EXPECT_TRUE(state.overlay_hidden());
  EXPECT_EQ(state.status(), "Track ID hidden on the overlay");
  // The public state still carries the track while it is hidden; hiding is a separate flag and not
  // an empty track.
  EXPECT_EQ(state.public_state().at("track").at("artist"), "A");
  state.show_overlay_id();
  EXPECT_FALSE(state.overlay_hidden());
  EXPECT_EQ(state.status(), "Track ID visible on the overlay");
  EXPECT_EQ(state.history(), history);
}

TEST_F(Corrections, HistoryKeepsTheLast200) {
  // T0 to T200 receive ids 1 to 201. The last addition pushes out T0, so the list runs from T1
  // with id 2 to id 201, and each addition saves once.
  for (int i = 0; i < 201; ++i) state.add_to_history(track("T" + std::to_string(i)));
  ASSERT_EQ(state.history().size(), core::HISTORY_LIMIT);
  EXPECT_EQ(artist_of(state.history().front()), "T1");
  EXPECT_EQ(state.history().front().at("id"), 2);
  EXPECT_EQ(state.history().back().at("id"), 201);
  EXPECT_EQ(store.saves, 201);
}

TEST_F(Corrections, UnknownPlaceholderNeverEntersTheHistory) {
  state.add_to_history(core::unknown_track(clock.utc_now()));
  EXPECT_TRUE(state.history().empty());
  EXPECT_EQ(store.saves, 0);
}

// Every way a text reaches the state keeps it within the limits: a recognised match, a hand
// correction of the current track, of a history entry and of a saved track, and a release.
TEST_F(Corrections, LongTextsAreCutOnEveryWayIn) {
  // Both texts must stay longer than their limits for the test to mean anything: 5000 characters
  // for a field, 3017 for an address.
  const std::string long_text(5000, 'x');
  const std::string long_address = "https://img.test/" + std::string(3000, 'a');
  auto within_limits = [&](const core::Record& record, const char* how) {
    for (const char* key : {"artist", "title", "discogs_label", "discogs_catno"}) {
      EXPECT_LE(core::record_text(record, key).size(), core::TEXT_FIELD_LIMIT) << how << " " << key;
    }
    for (const char* key : {"artwork", "discogs_url"}) {
      EXPECT_LE(core::record_text(record, key).size(), core::ADDRESS_LIMIT) << how << " " << key;
    }
  };
  at(0);
  core::Record heard = track(long_text, long_text);
  heard["artwork"] = long_address;
  // Three samples over four seconds switch the track in while searching. confirm() is not used
  // because its records carry no artwork or long title.
  for (double t : {0.0, 2.0, 4.0}) {
    at(t);
    state.accept_match(heard);
  }
  within_limits(state.track(), "match");
  // The exact prefix is compared as well, since an empty field would also pass the length check.
  EXPECT_EQ(core::record_text(state.track(), "artist"), std::string(core::TEXT_FIELD_LIMIT, 'x'));
  within_limits(state.history().back(), "match entry");

  state.correct_current_by_hand(long_text, long_text, long_address);
  within_limits(state.track(), "by hand");
  EXPECT_TRUE(state.track().at("artwork").is_null()) << "a cut address would lead elsewhere";

  std::int64_t entry_id = state.history().back().at("id").as_int64();
  state.correct_history_entry(entry_id, long_text, long_text);
  within_limits(state.history().back(), "history entry");

  core::ReleaseTrack release{long_text, long_text, long_address,
                             boost::json::object{{"discogs_release_id", 5}, {"discogs_url", long_address},
                                          {"discogs_label", long_text}, {"discogs_catno", long_text},
                                          {"discogs_year", long_text}}};
  // A default target means the current track. Applying a release also adds it to the vinyl
  // library, which is checked as a further way in.
  state.apply_release_to(core::ApplyTarget{}, release);
  within_limits(state.track(), "release");
  ASSERT_FALSE(state.vinyl_library().empty());
  within_limits(state.vinyl_library().back(), "vinyl entry");

  state.save_set("set");
  // Saving moves the history into the set, so the ids are read from the saved copy.
  std::int64_t set_id = state.saved_sets().back()->at("id").as_int64();
  std::int64_t track_id = state.saved_sets().back()->at("tracks").as_array().back().at("id").as_int64();
  state.correct_saved_track(set_id, track_id, long_text, long_text);
  within_limits(state.saved_sets().back()->at("tracks").as_array().back().as_object(), "saved track");
}

}  // namespace
}  // namespace corvane::testing
