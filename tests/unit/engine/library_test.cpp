// The engine's library rules without a server: editing the history, saved sets and their
// tracks, and applying a Discogs release to each kind of target. A refusal names its kind
// and exact text and leaves the state and the data file untouched.
#include <functional>

#include "engine_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

namespace json = boost::json;

using core::ApplyTarget;
using core::RefusalKind;

// Calls the library operations directly on the state and checks the records, the status text and
// the number of saves. The fixture puts two confirmed tracks in the history, can file them away as
// a saved set, and runs tables of refused calls against a snapshot of everything a refusal must
// not change. Ids are read from the records before an edit, since a deletion shifts positions. Two
// table tests outside the fixture cover the rule that links a track to its entry and the reading
// of a set's records.
class Library : public EngineTest {
 protected:
  // Two automatic tracks in the history; B is the current one.
  void two_tracks() {
    confirm(0, "A");
    confirm(30, "B");
  }

  std::int64_t id_of(const json::object& record) { return record.at("id").as_int64(); }
  // Sets are held through pointers to const objects. Copying the objects out makes the snapshot
  // compare contents instead of addresses.
  json::array sets() const {
    json::array out;
    for (const auto& set : state.saved_sets()) out.emplace_back(*set);
    return out;
  }
  std::int64_t first_entry_id() { return id_of(state.history().front()); }
  // Relies on the newest entry belonging to the track on air, and on the history not being empty.
  std::int64_t current_entry_id() { return id_of(state.history().back()); }

  // Files the two tracks away as one saved set and returns its id.
  std::int64_t saved_set_of_two(const std::string& name = "Friday") {
    // Saving empties the history but leaves B on air, so a test that needs history entries
    // afterwards has to confirm new tracks.
    two_tracks();
    state.save_set(name);
    return id_of(*state.saved_sets().back());
  }
  const json::object& saved_track(std::size_t set_index, std::size_t track_index) {
    return state.saved_sets()[set_index]->at("tracks").as_array()[track_index].as_object();
  }

  // What a refusal must leave as it was: the library, the current track, the status and
  // the data file.
  json::value observable() const {
    // The values are copied, so a later edit cannot change an earlier snapshot. The save counter
    // is included to catch a refusal that wrote the data file without changing anything visible.
    return json::object{{"track", state.track()},       {"history", json::value_from(state.history())},
                        {"sets", sets()}, {"vinyl", json::value_from(state.vinyl_library())},
                        {"status", state.status()},     {"saves", store.saves}};
  }

  // The operation takes the state as a parameter, so a table row can be a short generic lambda
  // that does not capture the fixture.
  struct RefusalCase {
    const char* what;
    std::function<void(core::AppState&)> operation;
    RefusalKind kind;
    const char* message;
  };
  void expect_refusals(const std::vector<RefusalCase>& cases) {
    // Taken once before the loop: each case is compared with the same starting point, so a change
    // made by one refused call cannot become the baseline of the next.
    json::value before = observable();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      try {
        c.operation(state);
        ADD_FAILURE() << "accepted";
      } catch (const core::Refusal& refusal) {
        EXPECT_EQ(refusal.kind, c.kind);
        EXPECT_STREQ(refusal.what(), c.message);
      }
      // Compared after the handler, so a call that was wrongly accepted also shows what it
      // changed.
      EXPECT_EQ(observable(), before);
    }
  }

  // Pass nullopt for a release without a cover. The other values are fixed, so applying it twice
  // means applying the same record twice.
  static core::ReleaseTrack release(std::optional<std::string> artwork = "https://img.test/cover.jpg") {
    return core::ReleaseTrack{"Nachtfalter", "Schwarzlicht", std::move(artwork),
                              json::object{{"discogs_release_id", 17340261},
                                           {"discogs_url", "https://web.test/release/17340261"},
                                           {"discogs_label", "Tiefsee"},
                                           {"discogs_catno", "TST 007"},
                                           {"discogs_year", 2021}}};
  }
};

// ---- the link between the current track and its history entry ----

TEST(LinkRule, OnlyEqualNonEmptyUpdateTimesLink) {
  // An absent key is a different case from a key holding null, hence an optional around the JSON
  // value.
  const std::optional<json::value> missing;
  const json::value time = "2026-01-01T10:00:00.000000+00:00";
  struct Case {
    std::optional<json::value> entry;
    std::optional<json::value> track;
    bool linked;
  } cases[] = {
      {time, time, true},
      {time, "2026-01-01T10:00:01.000000+00:00", false},
      {"", "", false},
      {nullptr, nullptr, false},
      {missing, missing, false},
      {7, 7, false},
      {time, missing, false},
  };
  // Equality alone is not enough: empty strings, nulls, absent keys and the number 7 are equal on
  // both sides and still do not link. Otherwise any two records without a proper time would count
  // as the same track.
  for (const auto& c : cases) {
    core::Record entry{{"id", 1}}, track{{"artist", "A"}};
    if (c.entry) entry["updated_at"] = *c.entry;
    if (c.track) track["updated_at"] = *c.track;
    EXPECT_EQ(core::is_entry_of(entry, track), c.linked) << json::serialize(entry) << " " << json::serialize(track);
  }
}

// ---- history edits ----

TEST_F(Library, CorrectingTheCurrentEntryCorrectsTheCurrentTrackToo) {
  two_tracks();
  int saves = store.saves;
  state.correct_history_entry(current_entry_id(), "Fixed", "Name");
  EXPECT_EQ(artist_of(state.history().back()), "Fixed");
  EXPECT_EQ(state.history().back().at("source"), "manual");
  EXPECT_EQ(current_artist(), "Fixed");
  EXPECT_EQ(source(), "manual");
  EXPECT_EQ(state.status(), "Current track and history corrected");
  EXPECT_EQ(store.saves, saves + 1);
}

TEST_F(Library, CorrectingAnOlderEntryLeavesTheCurrentTrackAlone) {
  two_tracks();
  // A copy of the whole record, so that a change to any field of the current track would show, not
  // only a new artist.
  core::Record current = state.track();
  state.correct_history_entry(first_entry_id(), "Fixed", "Name");
  EXPECT_EQ(artist_of(state.history().front()), "Fixed");
  EXPECT_EQ(state.track(), current);
  EXPECT_EQ(state.status(), "Track history corrected");
}

TEST_F(Library, AnEntryWithoutUpdateTimeIsNeverTheCurrentOne) {
  two_tracks();
  // The time is erased on both sides. Two missing times must not count as equal, so the edit
  // reaches the entry and leaves B on air as it was.
  core::AppStateTestAccess::history(state).back().erase("updated_at");
  core::AppStateTestAccess::track(state).erase("updated_at");
  state.correct_history_entry(current_entry_id(), "Fixed", "Name");
  EXPECT_EQ(current_artist(), "B");
  EXPECT_EQ(state.status(), "Track history corrected");
}

TEST_F(Library, DeletingAndClearingTheHistory) {
  two_tracks();
  state.delete_history_entry(first_entry_id());
  EXPECT_EQ(state.history().size(), 1u);
  EXPECT_EQ(artist_of(state.history().front()), "B");
  EXPECT_EQ(state.status(), "Track removed from history");
  int saves = store.saves;
  // Clearing affects only the list. B stays on air without an entry, and the operation saves once.
  state.clear_history();
  EXPECT_TRUE(state.history().empty());
  EXPECT_EQ(current_artist(), "B");
  EXPECT_EQ(state.status(), "Session track history cleared");
  EXPECT_EQ(store.saves, saves + 1);
}

TEST_F(Library, HistoryEditsRefuseInOrder) {
  two_tracks();
  std::int64_t id = first_entry_id();
  // The order of the checks is id given, names given, entry found. Entry 999 with an empty title
  // is therefore refused for the title, and only with both names present for being gone.
  expect_refusals({
      {"no id before missing names", [](auto& s) { s.correct_history_entry(std::nullopt, "", ""); },
       RefusalKind::invalid, "Choose a valid history entry"},
      {"missing title before a gone entry", [](auto& s) { s.correct_history_entry(999, "A", ""); },
       RefusalKind::invalid, "Artist and track title are required"},
      {"gone entry", [](auto& s) { s.correct_history_entry(999, "A", "B"); }, RefusalKind::not_found,
       "That history entry no longer exists"},
      {"delete without id", [](auto& s) { s.delete_history_entry(std::nullopt); }, RefusalKind::invalid,
       "Choose a valid history entry"},
      {"delete a gone entry", [id](auto& s) { s.delete_history_entry(id + 100); }, RefusalKind::not_found,
       "That history entry no longer exists"},
  });
}

// ---- saved sets ----

TEST_F(Library, SavingASetFilesTheHistoryAwayAndStartsANewOne) {
  two_tracks();
  // Copied before saving, because save_set() empties the history.
  json::array tracks(state.history().begin(), state.history().end());
  // 150 letters and a two-byte character at the end. The name is cut to its first 100 characters,
  // and the status quotes the cut name.
  std::string long_name(150, 'x');
  long_name += "ä";
  state.save_set(long_name);
  ASSERT_EQ(state.saved_sets().size(), 1u);
  const auto& set = *state.saved_sets()[0];
  EXPECT_EQ(set.at("name").as_string(), std::string(100, 'x'));
  EXPECT_EQ(set.at("tracks").as_array(), tracks);
  // Both times are equal on a new set; a later rename moves only the update time.
  EXPECT_EQ(set.at("created_at"), set.at("updated_at"));
  EXPECT_TRUE(state.history().empty());
  EXPECT_EQ(current_artist(), "B");
  EXPECT_EQ(state.status(), "Set \"" + std::string(100, 'x') + "\" saved");
}

TEST_F(Library, OnlyTheNewestSetsAreKeptAndIdsKeepCounting) {
  confirm(0, "A");
  for (std::size_t i = 0; i < core::SAVED_SETS_LIMIT + 2; ++i) {
    // save_set() empties the history and refuses an empty one, so each round puts the current
    // track back in directly instead of confirming a new one.
    core::AppStateTestAccess::history(state).push_back(state.track());
    state.save_set("Set " + std::to_string(i));
  }
  ASSERT_EQ(state.saved_sets().size(), core::SAVED_SETS_LIMIT);
  // Two sets too many push out "Set 0" and "Set 1". Ids start at 1 and are not reused, so the
  // newest set has the limit plus 2 and the next would get the limit plus 3.
  EXPECT_EQ(state.saved_sets().front()->at("name"), "Set 2");
  EXPECT_EQ(id_of(*state.saved_sets().back()), static_cast<std::int64_t>(core::SAVED_SETS_LIMIT) + 2);
  EXPECT_EQ(state.next_set_id(), static_cast<std::int64_t>(core::SAVED_SETS_LIMIT) + 3);
}

TEST_F(Library, RenamingDeletingAndEditingASetsTracks) {
  std::int64_t set = saved_set_of_two();
  // Ids are noted first, because deleting a track later moves the others to new positions.
  std::int64_t first = id_of(saved_track(0, 0));
  std::int64_t second = id_of(saved_track(0, 1));

  // The set was saved at 30. Moving the clock lets the rename produce an update time that differs
  // from the creation time.
  at(100);
  state.rename_set(set, "Saturday");
  EXPECT_EQ(state.saved_sets()[0]->at("name"), "Saturday");
  EXPECT_NE(state.saved_sets()[0]->at("updated_at"), state.saved_sets()[0]->at("created_at"));
  EXPECT_EQ(state.status(), "Saved set renamed");

  state.correct_saved_track(set, second, "Fixed", "Name");
  EXPECT_EQ(artist_of(saved_track(0, 1)), "Fixed");
  EXPECT_EQ(saved_track(0, 1).at("source"), "manual");
  EXPECT_EQ(current_artist(), "B") << "a saved track is never the current one";
  EXPECT_EQ(state.status(), "Saved track corrected");

  state.delete_saved_track(set, first);
  ASSERT_EQ(state.saved_sets()[0]->at("tracks").as_array().size(), 1u);
  // The corrected track was second and has moved up to index 0 now that the first is gone.
  EXPECT_EQ(artist_of(saved_track(0, 0)), "Fixed");
  EXPECT_EQ(state.status(), "Track removed from saved set");

  state.delete_set(set);
  EXPECT_TRUE(state.saved_sets().empty());
  EXPECT_EQ(state.status(), "Saved set deleted");
}

TEST_F(Library, SetEditsRefuseInOrder) {
  std::int64_t set = saved_set_of_two();
  std::int64_t track = id_of(saved_track(0, 0));
  // A set without a track list can only be made by hand here. Its id, one above the real set, lets
  // the table check that such a set is treated as having no matching track.
  core::AppStateTestAccess::saved_sets(state).push_back(std::make_shared<const boost::json::object>(json::object{{"id", set + 1}, {"name", "No list"}}));
  const auto invalid = RefusalKind::invalid;
  const auto gone = RefusalKind::not_found;
  // Saving has emptied the history, so the first row also proves that the name is checked before
  // the history. For track edits the order is set id, set found, track id, track found, then
  // names. History entries do it the other way round and check the names before looking up the
  // entry.
  expect_refusals({
      {"empty name", [](auto& s) { s.save_set(""); }, invalid, "Enter a name for this set"},
      {"empty history", [](auto& s) { s.save_set("Name"); }, invalid, "Identify at least one track before saving a set"},
      {"rename without id", [](auto& s) { s.rename_set(std::nullopt, "X"); }, invalid, "Choose a valid saved set"},
      {"rename a gone set before the name", [](auto& s) { s.rename_set(99, ""); }, gone,
       "That saved set no longer exists"},
      {"rename to nothing", [set](auto& s) { s.rename_set(set, ""); }, invalid, "Enter a name for this set"},
      {"delete without id", [](auto& s) { s.delete_set(std::nullopt); }, invalid, "Choose a valid saved set"},
      {"delete a gone set", [](auto& s) { s.delete_set(99); }, gone, "That saved set no longer exists"},
      {"correct without set id", [track](auto& s) { s.correct_saved_track(std::nullopt, track, "A", "B"); }, invalid,
       "Choose a valid saved track"},
      {"a gone set before the track id", [](auto& s) { s.correct_saved_track(99, std::nullopt, "A", "B"); }, gone,
       "That saved set no longer exists"},
      {"correct without track id", [set](auto& s) { s.correct_saved_track(set, std::nullopt, "A", "B"); }, invalid,
       "Choose a valid saved track"},
      {"a gone track before the names", [set](auto& s) { s.correct_saved_track(set, 999, "", ""); }, gone,
       "That saved track no longer exists"},
      {"a set without a track list", [set, track](auto& s) { s.correct_saved_track(set + 1, track, "A", "B"); }, gone,
       "That saved track no longer exists"},
      {"missing artist", [set, track](auto& s) { s.correct_saved_track(set, track, "", "B"); }, invalid,
       "Artist and track title are required"},
      {"delete from a gone set", [track](auto& s) { s.delete_saved_track(99, track); }, gone,
       "That saved set no longer exists"},
      {"delete without track id", [set](auto& s) { s.delete_saved_track(set, std::nullopt); }, invalid,
       "Choose a valid saved track"},
      {"delete a gone track", [set](auto& s) { s.delete_saved_track(set, 999); }, gone,
       "That saved track no longer exists"},
      {"delete from a set without a track list", [set, track](auto& s) { s.delete_saved_track(set + 1, track); }, gone,
       "That saved track no longer exists"},
      {"export a gone set", [](auto& s) { s.saved_set(99); }, gone, "That saved set no longer exists"},
      {"export without id", [](auto& s) { s.saved_set(std::nullopt); }, invalid, "Choose a valid saved set"},
  });
}

// The exports list a set's records in order and pass over whatever an old or hand-edited
// data file left in the list that is not a record.
TEST(SetTracks, OnlyTheRecordsOfTheListInOrder) {
  const json::object first{{"artist", "A"}, {"id", 1}};
  const json::object second{{"artist", "B"}, {"id", 2}};
  struct Case {
    const char* what;
    json::object set;
    std::vector<std::string> artists;
  };
  // The second row mixes a number, a null and a string between two records. The last two rows have
  // no usable list and must give an empty result instead of failing.
  const Case cases[] = {
      {"records in order", {{"tracks", json::array{first, second}}}, {"A", "B"}},
      {"other values passed over", {{"tracks", json::array{7, first, nullptr, "x", second}}}, {"A", "B"}},
      {"no track list", {{"name", "Empty"}}, {}},
      {"a list that is not an array", {{"tracks", "A"}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> artists;
    for (const core::Record* track : core::set_tracks(c.set)) artists.push_back(core::record_text(*track, "artist"));
    EXPECT_EQ(artists, c.artists) << c.what;
  }
}

// ---- applying a release ----

TEST_F(Library, ApplyingToTheCurrentTrackRewritesItsEntryAndRemembersTheRecord) {
  two_tracks();
  std::int64_t entry = current_entry_id();
  // The clock moves on before the release is applied, while the entry must keep its id: it is
  // rewritten in place and not added anew.
  at(40);
  state.apply_release_to(ApplyTarget{}, release());
  EXPECT_EQ(current_artist(), "Nachtfalter");
  EXPECT_EQ(source(), "discogs");
  EXPECT_EQ(state.track().at("discogs_catno"), "TST 007");
  EXPECT_EQ(id_of(state.history().back()), entry);
  EXPECT_EQ(artist_of(state.history().back()), "Nachtfalter");
  EXPECT_EQ(state.status(), "Current track corrected from Discogs");
  // Applying a release also files it in the vinyl library, cover included.
  ASSERT_EQ(state.vinyl_library().size(), 1u);
  EXPECT_EQ(state.vinyl_library()[0].at("artwork"), "https://img.test/cover.jpg");
}

TEST_F(Library, ApplyingToTheCurrentEntryKeepsItsTimesAndChangesTheTrack) {
  two_tracks();
  core::Record before = state.history().back();
  // The target's fields are kind, history id, set id and track id; a history target leaves the
  // last two empty.
  state.apply_release_to(ApplyTarget{ApplyTarget::Kind::history, current_entry_id(), {}, {}}, release(std::nullopt));
  const auto& entry = state.history().back();
  EXPECT_EQ(artist_of(entry), "Nachtfalter");
  // The entry keeps both of its times even though its content changes, so choosing it from the
  // history does not make it look newly identified.
  EXPECT_EQ(entry.at("updated_at"), before.at("updated_at"));
  EXPECT_EQ(entry.at("identified_at"), before.at("identified_at"));
  EXPECT_EQ(entry.at("artwork"), before.at("artwork")) << "no usable cover keeps the stored one";
  EXPECT_EQ(current_artist(), "Nachtfalter");
  EXPECT_EQ(state.status(), "Track history corrected from Discogs");
}

TEST_F(Library, ApplyingToAnOlderEntryOrASavedTrackLeavesTheCurrentTrackAlone) {
  std::int64_t set = saved_set_of_two();
  // Saving emptied the history, so C and D become its entries: C is the older one to edit, and D
  // is the track on air that must not change.
  confirm(60, "C");
  confirm(90, "D");
  core::Record current = state.track();
  state.apply_release_to(ApplyTarget{ApplyTarget::Kind::history, first_entry_id(), {}, {}}, release());
  EXPECT_EQ(artist_of(state.history().front()), "Nachtfalter");
  // Index 1 of the saved set is B. It is a separate record, so the edit touches neither the
  // history nor the track on air.
  state.apply_release_to(ApplyTarget{ApplyTarget::Kind::saved, {}, set, id_of(saved_track(0, 1))}, release());
  EXPECT_EQ(artist_of(saved_track(0, 1)), "Nachtfalter");
  EXPECT_EQ(saved_track(0, 1).at("discogs_release_id"), 17340261);
  EXPECT_EQ(state.status(), "Saved track corrected from Discogs");
  EXPECT_EQ(state.track(), current);
  // The same release was applied twice, to an entry and to a saved track, and still gives one
  // library record.
  EXPECT_EQ(state.vinyl_library().size(), 1u) << "the same record is remembered once";
}

TEST_F(Library, ApplyingRefusesTargetsThatAreGone) {
  std::int64_t set = saved_set_of_two();
  std::int64_t track = id_of(saved_track(0, 0));
  // Builds a table row's operation. The target is captured by value, because the returned function
  // runs after this call has ended.
  auto apply = [](ApplyTarget target) {
    return [target](core::AppState& s) { s.apply_release_to(target, release()); };
  };
  using Kind = ApplyTarget::Kind;
  // The first row passes valid set and track ids with a history target, which shows that the kind
  // decides which ids are read. A gone set is reported here as a gone track, unlike in the set
  // edits, where the set itself is named.
  expect_refusals({
      {"history without id", apply({Kind::history, {}, set, track}), RefusalKind::invalid,
       "Choose a valid history entry"},
      {"gone history entry", apply({Kind::history, 999, {}, {}}), RefusalKind::not_found,
       "That history entry no longer exists"},
      {"saved without track id", apply({Kind::saved, {}, set, {}}), RefusalKind::invalid, "Choose a valid saved track"},
      {"saved without set id", apply({Kind::saved, {}, {}, track}), RefusalKind::invalid, "Choose a valid saved track"},
      {"gone set", apply({Kind::saved, {}, set + 1, track}), RefusalKind::not_found,
       "That saved track no longer exists"},
      {"gone track", apply({Kind::saved, {}, set, 999}), RefusalKind::not_found, "That saved track no longer exists"},
  });
}

}  // namespace
}  // namespace corvane::testing
