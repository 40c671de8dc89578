// History and saved-set routes through the real server: corrections, removals, saving,
// the saved-set limits, refusals that change nothing, and the CSV downloads.
#include "route_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

// Tests here compare two views of the same data: the server's answers, which list history and sets
// newest first, and the data file, which keeps both oldest first. An index such as at(0) therefore
// means the newest entry in an answer but the oldest one in the file.
class HistoryAndSets : public RouteTest {
 protected:
  // Files the history as a set and returns the new set's id.
  std::int64_t save_set(const std::string& name) {
    auto result = server->post_json("/api/sets/save", json::object{{"name", name}});
    EXPECT_EQ(result.status, 200) << result.body;
    return result.json().at("saved_sets").as_array().at(0).at("id").as_int64();
  }

  // Looks the set up in a fresh snapshot and returns a copy, so it shows the state at the time of
  // the call. An unknown id records a failure and gives an empty object, on which a later at()
  // throws.
  json::object set_by_id(std::int64_t id) {
    auto state = snapshot();
    for (const auto& set : state.at("saved_sets").as_array()) {
      if (set.at("id") == id) return set.as_object();
    }
    ADD_FAILURE() << "no set " << id;
    return {};
  }
};

TEST_F(HistoryAndSets, CorrectingTheCurrentTracksEntryCorrectsTheTrack) {
  std::int64_t older = add_history("Old", "Song");
  show_track("Shown", "Song");
  // Showing a track also files it in the history, where it is the newest entry at this point.
  std::int64_t current = snapshot().at("history").as_array().at(0).at("id").as_int64();
  // The current track's entry is found by its time stamp wherever it stands.
  add_history("Later", "Entry");

  // The id is sent as text and the artist with outer spaces. Both are accepted, and the name is
  // stored trimmed.
  auto result = server->post_json("/api/history/update",
                                  json::object{{"id", std::to_string(current)}, {"artist", " New "}, {"title", "Name"}});
  ASSERT_EQ(result.status, 200) << result.body;
  auto state = result.json().as_object();
  EXPECT_EQ(state.at("status"), "Current track and history corrected");
  EXPECT_EQ(state.at("track").at("artist"), "New");
  EXPECT_EQ(state.at("track").at("source"), "manual");
  // "Later" is the newest entry now, so the corrected one has moved to index 1.
  EXPECT_EQ(state.at("history").as_array().at(1).at("title"), "Name");

  // Correcting any other entry changes the history alone, and the shown track keeps its corrected
  // name.
  result = server->post_json("/api/history/update", json::object{{"id", older}, {"artist", "A"}, {"title", "B"}});
  state = result.json().as_object();
  EXPECT_EQ(state.at("status"), "Track history corrected");
  EXPECT_EQ(state.at("track").at("artist"), "New");
  // The file is oldest first, so index 0 is the entry called "Old" before.
  auto stored = saved().at("history").as_array().at(0).as_object();
  EXPECT_EQ(stored.at("artist"), "A");
  EXPECT_EQ(stored.at("source"), "manual");
  EXPECT_TRUE(stored.at("artwork").is_null());  // untouched fields stay
}

TEST_F(HistoryAndSets, DeletingAndClearingLeaveTheCurrentTrackShown) {
  add_history("Old", "Song");
  show_track("Shown", "Song");
  std::int64_t current = snapshot().at("history").as_array().at(0).at("id").as_int64();
  // A fractional id is cut to the whole number below, so this still names the current track's
  // entry.
  auto result = server->post_json("/api/history/delete", json::object{{"id", current + 0.9}});
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.json().at("status"), "Track removed from history");
  EXPECT_EQ(result.json().at("history").as_array().size(), 1u);
  // The shown track is held apart from its history entry and stays when the entry goes.
  EXPECT_EQ(result.json().at("track").at("artist"), "Shown");

  result = server->post("/api/history/clear");
  EXPECT_EQ(result.json().at("status"), "Session track history cleared");
  EXPECT_TRUE(saved().at("history").as_array().empty());
  EXPECT_EQ(result.json().at("track").at("artist"), "Shown");
}

TEST_F(HistoryAndSets, SavingASetMovesTheHistoryAndKeepsTheIds) {
  std::int64_t first = add_history("A", "One");
  std::int64_t second = add_history("B", "Two");
  std::string long_name = std::string(140, 'x') + "ünïcode!!";  // 149 characters
  // The spaces are trimmed before the name is cut to 100 characters. The other way round, the two
  // leading spaces would take up part of the length and leave fewer than 100 letters.
  auto result = server->post_json("/api/sets/save", json::object{{"name", "  " + long_name + " "}});
  ASSERT_EQ(result.status, 200) << result.body;
  auto state = result.json().as_object();
  std::string cut(100, 'x');
  EXPECT_EQ(state.at("status").as_string(), "Set \"" + cut + "\" saved");
  EXPECT_TRUE(state.at("history").as_array().empty());
  const auto& set = state.at("saved_sets").as_array().at(0).as_object();
  EXPECT_EQ(set.at("name").as_string(), cut);
  // A new set carries one time stamp in both fields, so a later difference shows that it was
  // changed.
  EXPECT_EQ(set.at("created_at"), set.at("updated_at"));
  const auto& tracks = set.at("tracks").as_array();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].at("id"), first);  // oldest first inside a set
  EXPECT_EQ(tracks[1].at("id"), second);
  // Saving a set does not restart the numbering, so track ids stay distinct between the sets and
  // the running history.
  EXPECT_EQ(add_history("C", "Three"), second + 1);
  EXPECT_EQ(saved().at("saved_sets").as_array().size(), 1u);
}

TEST_F(HistoryAndSets, SavingTheHundredAndFirstSetDropsTheOldest) {
  // Fills the list to its limit directly, which spares a hundred save requests. Ids come from the
  // server's own counter and run from 1 to 100, so the next saved set must get 101.
  server->on_loop([this] {
    auto& state = server->app().state();
    for (int i = 0; i < 100; ++i) {
      core::AppStateTestAccess::saved_sets(state).push_back(std::make_shared<const boost::json::object>(
          json::object{{"id", core::AppStateTestAccess::next_set_id(state)++},
                       {"name", "Set " + std::to_string(i)},
                       {"tracks", json::array()}}));
    }
    return 0;
  });
  // An empty history can't be saved, so the new set needs at least one track.
  add_history("A", "One");
  std::int64_t id = save_set("Newest");
  EXPECT_EQ(id, 101);
  auto sets = saved().at("saved_sets").as_array();
  ASSERT_EQ(sets.size(), 100u);
  // "Set 0" was the oldest and has made room. The number of sets stays at 100.
  EXPECT_EQ(sets.front().at("name"), "Set 1");
  EXPECT_EQ(sets.back().at("name"), "Newest");
}

TEST_F(HistoryAndSets, SetIdsAcceptNumbersAndText) {
  add_history("A", "One");
  std::int64_t id = save_set("Friday");
  // For an id of 1 these are 1, 1.9 and "1", and all three name the same set.
  for (const json::value& given : {json::value(id), json::value(static_cast<double>(id) + 0.9),
                                   json::value(std::to_string(id))}) {
    auto result = server->post_json("/api/sets/rename", json::object{{"set_id", given}, {"name", "Renamed"}});
    ASSERT_EQ(result.status, 200) << json::serialize(given) << ": " << result.body;
    EXPECT_EQ(result.json().at("status"), "Saved set renamed");
  }
  EXPECT_EQ(set_by_id(id).at("name"), "Renamed");
  // Renaming stamps updated_at anew, so it no longer equals created_at as it did when the set was
  // saved.
  EXPECT_NE(set_by_id(id).at("updated_at"), set_by_id(id).at("created_at"));
}

TEST_F(HistoryAndSets, SavedTracksAreCorrectedAndRemovedInsideTheirSet) {
  show_track("Shown", "Song");
  std::int64_t extra = add_history("Other", "Song");
  // The shown track was filed first and "Other" after it, so it stands at index 1 in the
  // newest-first answer.
  std::int64_t track = snapshot().at("history").as_array().at(1).at("id").as_int64();
  std::int64_t id = save_set("Set");

  auto result = server->post_json("/api/sets/track/update",
                                  json::object{{"set_id", id}, {"track_id", track}, {"artist", "Fixed"}, {"title", "T"}});
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.json().at("status"), "Saved track corrected");
  EXPECT_EQ(result.json().at("track").at("artist"), "Shown");  // the current track is a separate record
  // Inside the set the oldest track comes first, so index 0 is the corrected one.
  EXPECT_EQ(set_by_id(id).at("tracks").at(0).at("source"), "manual");

  // Removes both tracks, the last one included, to reach the case of a set without tracks.
  for (std::int64_t remove : {track, extra}) {
    result = server->post_json("/api/sets/track/delete", json::object{{"set_id", id}, {"track_id", remove}});
    ASSERT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.json().at("status"), "Track removed from saved set");
  }
  auto set = set_by_id(id);
  EXPECT_TRUE(set.at("tracks").as_array().empty());  // an empty set stays

  result = server->post_json("/api/sets/delete", json::object{{"set_id", std::to_string(id)}});
  EXPECT_EQ(result.json().at("status"), "Saved set deleted");
  EXPECT_TRUE(saved().at("saved_sets").as_array().empty());
}

TEST_F(HistoryAndSets, RefusalsChangeNothing) {
  std::int64_t entry = add_history("A", "One");
  // Moves the first entry into the set, so its id is no longer found in the history, although it
  // is still a valid track id inside the set. The entry added next gets the id entry + 1.
  std::int64_t id = save_set("Set");
  add_history("B", "Two");
  std::int64_t track = entry;
  struct Case {
    const char* path;
    json::object body;
    int status;
    const char* message;
  };
  // The rows also fix the order of the checks. Renaming set 99 to an empty name gives 404, so the
  // set is looked up before the name is checked. Likewise, set 99 without a track id gives 404 and
  // not the message about the track. On the track routes, a set id of the wrong type is reported
  // as an invalid track. Text ids must be whole, so "1.5" is refused although the number 1.5 would
  // be cut.
  const Case cases[] = {
      {"/api/history/update", {{"id", json::array{1}}, {"artist", "A"}, {"title", "B"}}, 400, "Choose a valid history entry"},
      {"/api/history/update", {{"id", entry + 1}, {"artist", "A"}}, 400, "Artist and track title are required"},
      {"/api/history/update", {{"id", 999}, {"artist", "A"}, {"title", "B"}}, 404, "That history entry no longer exists"},
      {"/api/history/delete", {{"id", nullptr}}, 400, "Choose a valid history entry"},
      {"/api/history/delete", {{"id", entry}}, 404, "That history entry no longer exists"},
      {"/api/sets/save", {{"name", "   "}}, 400, "Enter a name for this set"},
      {"/api/sets/rename", {{"name", "X"}}, 400, "Choose a valid saved set"},
      {"/api/sets/rename", {{"set_id", 99}, {"name", ""}}, 404, "That saved set no longer exists"},
      {"/api/sets/rename", {{"set_id", id}, {"name", " "}}, 400, "Enter a name for this set"},
      {"/api/sets/delete", {{"set_id", "seven"}}, 400, "Choose a valid saved set"},
      {"/api/sets/delete", {{"set_id", 99}}, 404, "That saved set no longer exists"},
      {"/api/sets/track/update", {{"set_id", true}, {"track_id", track}}, 400, "Choose a valid saved track"},
      {"/api/sets/track/update", {{"set_id", 99}}, 404, "That saved set no longer exists"},
      {"/api/sets/track/update", {{"set_id", id}}, 400, "Choose a valid saved track"},
      {"/api/sets/track/update", {{"set_id", id}, {"track_id", 999}, {"artist", "A"}, {"title", "B"}}, 404,
       "That saved track no longer exists"},
      {"/api/sets/track/update", {{"set_id", id}, {"track_id", track}, {"title", "B"}}, 400,
       "Artist and track title are required"},
      {"/api/sets/track/delete", {{"set_id", json::object{}}}, 400, "Choose a valid saved track"},
      {"/api/sets/track/delete", {{"set_id", 99}, {"track_id", track}}, 404, "That saved set no longer exists"},
      {"/api/sets/track/delete", {{"set_id", id}, {"track_id", "1.5"}}, 400, "Choose a valid saved track"},
      {"/api/sets/track/delete", {{"set_id", id}, {"track_id", 999}}, 404, "That saved track no longer exists"},
  };
  // File and status are taken after the setup, so any difference at the end comes from a refused
  // request.
  std::string file = data_file();
  std::string status = snapshot().at("status").as_string().c_str();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + json::serialize(c.body));
    auto result = server->post_json(c.path, c.body);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.message);
  }
  for (const char* path : {"/api/history/update", "/api/history/delete", "/api/sets/save", "/api/sets/rename",
                           "/api/sets/delete", "/api/sets/track/update", "/api/sets/track/delete"}) {
    // The body is valid JSON but a text instead of an object, which is answered with 500 on each
    // of these routes.
    EXPECT_EQ(server->post(path, "\"text\"").status, 500) << path;
  }
  EXPECT_EQ(data_file(), file);
  EXPECT_EQ(snapshot().at("status").as_string(), status);
}

TEST_F(HistoryAndSets, SavingAnEmptyHistoryIsRefusedEvenWithATrackShown) {
  show_track("Shown", "Song");
  // Leaves the track on show with no history behind it. What can be saved is decided by the
  // history alone.
  server->post("/api/history/clear");
  auto result = server->post_json("/api/sets/save", json::object{{"name", "Set"}});
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.body, "Identify at least one track before saving a set");
  EXPECT_TRUE(snapshot().at("saved_sets").as_array().empty());
}

TEST_F(HistoryAndSets, HistoryCsvQuotesOnlyWhereNeeded) {
  add_history("Plain", "Track");
  add_history("Comma, Artist", "Say \"hi\"", json::object{{"source", "twitch"}});
  add_history("Line\nbreak", "Ünïcode");
  // Takes the time from the newest entry to show that a missing value becomes an empty cell.
  server->on_loop([this] { return core::AppStateTestAccess::history(server->app().state()).back().erase("identified_at"); });
  auto result = server->get("/api/history/export.csv");
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(result.header("Content-Type").rfind("text/csv", 0), 0u);
  EXPECT_EQ(result.header("Content-Disposition"), "attachment; filename=\"corvane-live-current-set.csv\"");
  // The snapshot is newest first and the download oldest first, so index 2 here is the first row
  // of the CSV.
  auto history = snapshot().at("history").as_array();
  std::string first = history.at(2).at("identified_at").as_string().c_str();
  std::string second = history.at(1).at("identified_at").as_string().c_str();
  // A comma, a quote or a line break puts a cell in quotes, and quotes inside it are doubled.
  // Other text, accented letters included, stays bare. Rows end in CR LF, while the line break
  // inside a cell is kept as it was.
  EXPECT_EQ(result.body, "Time identified,Artist,Track,Source\r\n" + first + ",Plain,Track,automatic\r\n" + second +
                             ",\"Comma, Artist\",\"Say \"\"hi\"\"\",twitch\r\n"
                             ",\"Line\nbreak\",Ünïcode,automatic\r\n");
  // A download only reads, so it leaves the status line alone.
  EXPECT_EQ(snapshot().at("status"), "Waiting for audio");
}

// Names set from chat or by a moderator reach the DJ's spreadsheet: a cell that a
// spreadsheet would run as a formula is written as text.
TEST_F(HistoryAndSets, CsvCellsThatLookLikeFormulasAreText) {
  // An apostrophe goes in front when the first character is =, +, -, @, a tab or a carriage
  // return. Quoting is decided separately: the carriage return needs quotes, the tab does not. The
  // same signs further inside, as in "A-ha" or "Song = Love", change nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"=HYPERLINK(\"http://x.test\",\"click\")", "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"click\"\")\""},
      {"+1+1", "'+1+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},
      {"\r=1", "\"'\r=1\""},
      {"A-ha", "A-ha"},
      {"Song = Love", "Song = Love"},
  };
  for (const auto& [title, cell] : cases) {
    // Leaves exactly one row per case, so the whole body can be compared.
    server->post("/api/history/clear");
    add_history("Artist", title);
    // The time differs from run to run. Without it, the row starts with an empty cell and the
    // expected text is fixed.
    server->on_loop([this] { return core::AppStateTestAccess::history(server->app().state()).back().erase("identified_at"); });
    auto result = server->get("/api/history/export.csv");
    EXPECT_EQ(result.body, std::string("Time identified,Artist,Track,Source\r\n,Artist,") + cell + ",automatic\r\n")
        << title;
  }
}

TEST_F(HistoryAndSets, SavedSetCsvFileNames) {
  struct Case {
    const char* name;
    const char* file;
  };
  // Names are put in lower case, and each run of characters other than ASCII letters, digits,
  // hyphens and underscores becomes one hyphen. Outer hyphens are then dropped. In "a - b" both
  // spaces turn into hyphens beside the one already there, which gives three. A name with nothing
  // usable left falls back to "saved-set". A quote in the name can't end the header's quoted file
  // name early.
  const Case cases[] = {
      {"Friday Night", "corvane-live-friday-night.csv"},
      {"  --Club__Set--  ", "corvane-live-club__set.csv"},
      {"Über  &  Raum (live)!", "corvane-live-ber-raum-live.csv"},
      {"a - b", "corvane-live-a---b.csv"},
      {"Ü ☆ ß!", "corvane-live-saved-set.csv"},
      {"\"; x=\"y", "corvane-live-x-y.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The save in the previous round emptied the history, so each round needs its own track.
    add_history("A", "One");
    std::int64_t id = save_set(c.name);
    auto result = server->get("/api/sets/" + std::to_string(id) + "/export.csv");
    ASSERT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.header("Content-Disposition"), std::string("attachment; filename=\"") + c.file + "\"");
    EXPECT_EQ(result.body.rfind("Time identified,Artist,Track,Source\r\n", 0), 0u);
    // The row is searched from its first comma on, because the time before it is not known in
    // advance.
    EXPECT_NE(result.body.find(",A,One,automatic\r\n"), std::string::npos);
  }
  auto missing = server->get("/api/sets/999/export.csv");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "That saved set no longer exists");
  // An id in the path that is not a number gives 400, unlike the well-formed but unknown 999
  // above.
  auto invalid = server->get("/api/sets/abc/export.csv");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "Choose a valid saved set");
}

}  // namespace
}  // namespace corvane::testing
