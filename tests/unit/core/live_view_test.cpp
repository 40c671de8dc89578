// The live view the pages poll, the lists' revisions, and the data file written from a copy.
#include <gtest/gtest.h>

#include <functional>

#include "core/app_state.hpp"
#include "support/app_state_access.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_store.hpp"

namespace core = corvane::core;
using corvane::testing::FakeClock;
namespace json = boost::json;

namespace {

// Checks that the live view and its revision numbers agree with the full state, and that the text
// for the data file carries the same records. The fixture fills one AppState with two tracks, a
// saved set and a vinyl entry, and every test gets a fresh copy of that setup. Tests then change
// the state or move the clock, and compare what the state reports before and after. Most texts are
// parsed back into JSON first, so those checks look at values and not at spacing.
class LiveView : public ::testing::Test {
 public:
  LiveView() {
    state.replace_current(track("Artist", "First"));
    state.save_set("Friday");
    state.replace_current(track("Artist", "Second"));
    state.remember_vinyl(vinyl(1, "Artist", "Second"));
  }

  core::Record track(const std::string& artist, const std::string& title) {
    return core::Record{{"artist", artist}, {"title", title}, {"artwork", nullptr},
                        {"source", "automatic"}, {"updated_at", state.utc_text()}};
  }
  static core::Record vinyl(std::int64_t release, const std::string& artist, const std::string& title) {
    return core::Record{{"artist", artist}, {"title", title}, {"discogs_release_id", release}};
  }
  // Reads the id anew on each call, so a row of the change table acts on whichever set is in front
  // by then, even after an earlier row has saved another.
  std::int64_t set_id() const { return state.saved_sets().front()->at("id").as_int64(); }

  // Must stay above the state: members are built in declaration order, and the state is
  // constructed from this clock.
  FakeClock clock;
  core::AppState state{clock, nullptr};
};

// One row of the table below: apply makes the change, and each flag tells whether that list's
// revision must move. A false flag is a demand too, namely that the number stays put.
struct Change {
  const char* name;
  std::function<void(LiveView&, core::AppState&)> apply;
  bool history, saved_sets, vinyl_library;
};

TEST_F(LiveView, RevisionsMoveExactlyWhenTheirListChanges) {
  // Rows run in order against one state, so each starts from what the earlier ones left. Saving a
  // set is the one row that must move two revisions, the history's as well as the sets'.
  const Change changes[] = {
      {"a track enters the history", [](LiveView& t, core::AppState& s) { s.replace_current(t.track("B", "New")); }, true, false, false},
      {"a history entry corrected", [](LiveView&, core::AppState& s) {
         s.correct_history_entry(s.history().back().at("id").as_int64(), "A", "Fixed"); }, true, false, false},
      {"the set saved", [](LiveView&, core::AppState& s) { s.save_set("Saturday"); }, true, true, false},
      {"a set renamed", [](LiveView& t, core::AppState& s) { s.rename_set(t.set_id(), "Renamed"); }, false, true, false},
      {"a saved track corrected", [](LiveView& t, core::AppState& s) {
         s.correct_saved_track(t.set_id(), s.saved_sets().front()->at("tracks").as_array()[0].at("id").as_int64(), "A", "B"); },
       false, true, false},
      {"a vinyl entry remembered", [](LiveView&, core::AppState& s) { s.remember_vinyl(vinyl(2, "C", "D")); }, false, false, true},
      {"a vinyl entry deleted", [](LiveView&, core::AppState& s) { s.delete_vinyl(1, "Artist", "Second"); }, false, false, true},
      {"timing changed", [](LiveView&, core::AppState& s) { s.set_timing({5, 10}); }, false, false, false},
      {"a level reading", [](LiveView&, core::AppState& s) { s.note_input_level(); }, false, false, false},
      {"a missing vinyl entry deleted", [](LiveView&, core::AppState& s) { s.delete_vinyl(9, "X", "Y"); }, false, false, false},
      {"a rename refused", [](LiveView&, core::AppState& s) {
         EXPECT_THROW(s.rename_set(987654, "Name"), core::Refusal); }, false, false, false},
      {"a saved track refused", [](LiveView& t, core::AppState& s) {
         EXPECT_THROW(s.correct_saved_track(t.set_id(), 987654, "A", "B"), core::Refusal); }, false, false, false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    core::ListRevisions before = state.list_revisions();
    std::string full_before = state.public_state_text();
    change.apply(*this, state);
    core::ListRevisions after = state.list_revisions();
    // Comparing truth values catches both errors: a revision that stays when its list changed, and
    // one that moves when nothing did.
    EXPECT_EQ(after.history != before.history, change.history);
    EXPECT_EQ(after.saved_sets != before.saved_sets, change.saved_sets);
    EXPECT_EQ(after.vinyl_library != before.vinyl_library, change.vinyl_library);
    // Unchanged revisions and an unchanged rest mean an unchanged snapshot.
    bool lists_same = after.history == before.history && after.saved_sets == before.saved_sets &&
                      after.vinyl_library == before.vinyl_library;
    if (lists_same) {
      // Cuts a snapshot down to its three lists, since a row such as the timing change may alter
      // other parts of the text without touching a revision.
      auto lists = [](const std::string& text) {
        auto document = json::parse(text).as_object();
        return json::array{document["history"], document["saved_sets"], document["vinyl_library"]};
      };
      EXPECT_EQ(lists(state.public_state_text()), lists(full_before));
    }
  }
}

TEST_F(LiveView, HoldsEverythingButTheListsAndChangesWithTime) {
  core::AppStateTestAccess::readings(state).live_bpm = 124;
  core::AppStateTestAccess::readings(state).live_bpm_updated_at = clock.monotonic();
  json::object live = json::parse(state.live_state_text()).as_object();
  json::object full = json::parse(state.public_state_text()).as_object();
  for (const char* list : {"history", "saved_sets", "vinyl_library"}) {
    EXPECT_FALSE(live.contains(list));
    full.erase(list);
  }
  // A reference into live, so the revisions have to be checked before the key is erased below.
  const auto& revisions = live["revisions"].as_object();
  EXPECT_EQ(revisions.at("history"), state.list_revisions().history);
  EXPECT_EQ(revisions.at("saved_sets"), state.list_revisions().saved_sets);
  EXPECT_EQ(revisions.at("vinyl_library"), state.list_revisions().vinyl_library);
  live.erase("revisions");
  // The live view alone names the track being confirmed (for the control page): none here.
  EXPECT_TRUE(live["incoming"].is_null());
  live.erase("incoming");
  // Object equality in Boost.JSON ignores key order, so this compares the members and their values
  // only.
  EXPECT_EQ(live, full);
  EXPECT_EQ(live["dj_data"].at("bpm"), 124);

  // The tempo reading goes stale after 12 s: the texts that decide both tags change.
  std::string live_text = state.live_state_text();
  std::string rest_text = state.state_text_without_lists();
  // The clock is the only thing that moves between the two captures: at 13 s the bpm of 124 is
  // past its limit, so both texts must differ.
  clock.advance(13);
  EXPECT_NE(state.live_state_text(), live_text);
  EXPECT_NE(state.state_text_without_lists(), rest_text);
}

// Both states share one clock, and the second is built a second later. Its first revision must lie
// above the one the earlier state has after 500 accesses, so a number kept from an earlier run
// cannot match a new one.
TEST(ListRevisions, ALaterRunStartsAboveAnEarlierOne) {
  FakeClock clock;
  core::AppState first{clock, nullptr};
  for (int i = 0; i < 500; ++i) core::AppStateTestAccess::history(first);
  clock.advance(1);
  core::AppState second{clock, nullptr};
  EXPECT_GT(second.list_revisions().history, first.list_revisions().history);
  // A JavaScript number is a double, which holds every integer up to 2^53 without rounding.
  EXPECT_LT(second.list_revisions().history, 1LL << 53) << "exact in JavaScript";
}

TEST_F(LiveView, SavedFileIsTheRecordsAsIndentedJson) {
  // The title mixes characters that JSON must escape with a non-ASCII letter. The space after \x07
  // matters, because a hex escape takes in every hex digit that follows it.
  core::AppStateTestAccess::history(state).back()["title"] = "Quote \" backslash \\ tab \t bell \x07 é";
  std::string text = core::data_file_text(state.data_file_content());
  json::object document = json::parse(text).as_object();
  EXPECT_EQ(document.at("history").as_array().back().at("title"), "Quote \" backslash \\ tab \t bell \x07 é");
  EXPECT_EQ(document.at("saved_sets").as_array()[0].at("name"), "Friday");
  EXPECT_EQ(document.at("vinyl_library").as_array().size(), 1u);
  // Pins the layout at two spaces a level: the list's key at two, a record at four, its fields at
  // six.
  EXPECT_NE(text.find("\n  \"history\": [\n    {\n      \""), std::string::npos) << text.substr(0, 200);

  // A save in progress keeps the sets it was given while an edit replaces one.
  core::DataFileContent in_flight = state.data_file_content();
  state.rename_set(set_id(), "Renamed");
  // The copy still points to the old record, which shows that renaming puts a new object in the
  // list and leaves the shared one alone.
  EXPECT_EQ(in_flight.saved_sets.front()->at("name"), "Friday");
  EXPECT_EQ(state.saved_sets().front()->at("name"), "Renamed");
}

}  // namespace
