// Tracklist routes through the real server: preview and download of the history and of a
// saved set, file names and types, the recording's start, start times kept through
// corrections and saving, old data files, and every refusal changing nothing.
#include <fstream>

#include "integration/routes/route_fixture.hpp"

namespace corvane::testing {
namespace {

// Sends requests to the fixture's running server and compares whole answers: status, headers and
// exact text. A test adds history entries with chosen start times, may save them as a set, then
// posts a format and options to a preview or download route. The ids returned by heard() and
// save_set() link the steps, since corrections, set routes and the choice of a first entry all
// take them. A set has to be saved before the entries it should not hold are added. Expected times
// are differences between the entries' start times, shifted by the recording's start where one is
// given.
class TracklistRoutes : public RouteTest {
 protected:
  // A history entry of a track first heard at 21:MM:SS on the fixture's evening.
  std::int64_t heard(const std::string& name, const std::string& at) {
    // "05:00" becomes 21:05:00 UTC, five minutes after "00:00", so a list starting with that entry
    // shows 5:00. Both parts need two digits, because the text is pasted into a full timestamp.
    return add_history("Artist " + name, name, json::object{{"started_at", "2026-12-15T21:" + at + ".000000+00:00"}});
  }

  std::int64_t save_set(const std::string& name) {
    auto result = server->post_json("/api/sets/save", json::object{{"name", name}});
    EXPECT_EQ(result.status, 200) << result.body;
    // Takes the id at index 0, so it relies on the newest set being listed first. The test that
    // saves several sets in a loop would otherwise download an earlier one.
    return result.json().at("saved_sets").as_array().at(0).at("id").as_int64();
  }

  std::string set_path(std::int64_t id) { return "/api/sets/" + std::to_string(id) + "/tracklist"; }

  // The preview's text, failing the test on a refusal.
  std::string preview_text(const std::string& path, const json::object& body) {
    auto result = server->post_json(path, body);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The status is tested again below so that a plain-text refusal is not parsed as JSON; the
    // caller then gets an empty string.
    EXPECT_EQ(result.status, 200) << result.body;
    return result.status == 200 ? std::string(result.json().at("text").as_string()) : std::string();
  }
};

// Entries at 21:00:00, 21:05:00 and 21:10:00, counted from the first. Three is also the fewest
// chapters the youtube format accepts, so tests of that format need at least this many.
constexpr const char* kThreeTracks = "0:00 Artist A – A\n5:00 Artist B – B\n10:00 Artist C – C\n";

TEST_F(TracklistRoutes, HistoryPreviewAndDownloadGiveTheSameText) {
  heard("A", "00:00");
  heard("B", "05:00");
  heard("C", "10:00");
  auto preview = server->post_json("/api/history/tracklist", json::object{{"format", "youtube"}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.header("Content-Type"), "application/json");
  auto answer = preview.json().as_object();
  EXPECT_EQ(answer.at("text"), kThreeTracks);
  // No notes means that no time had to be moved and no break between sets was found.
  EXPECT_EQ(answer.at("notes"), json::array());
  EXPECT_EQ(answer.at("file_name"), "corvane-live-current-set-youtube-chapters.txt");

  auto file = server->post_json("/api/history/tracklist/download", json::object{{"format", "youtube"}});
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, kThreeTracks);
  EXPECT_EQ(file.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"corvane-live-current-set-youtube-chapters.txt\"");
  EXPECT_EQ(snapshot().at("status"), "Waiting for audio");  // an export changes nothing
}

TEST_F(TracklistRoutes, EachFormOfASavedSetDownloadsUnderASafeName) {
  struct Case {
    const char* set_name;
    const char* format;
    const char* file;
    const char* type;
    const char* begins;
  };
  // The last two rows show how a file name is derived. In the name "; x="y the x and y stay, the
  // characters between them become one hyphen and those in front vanish, giving x-y. A name
  // without a plain letter or digit leaves nothing, so saved-set stands in. Inside the cue title
  // double quotes become apostrophes, since a double quote would end the field.
  const Case cases[] = {
      {"Friday Night", "youtube", "corvane-live-friday-night-youtube-chapters.txt", "text/plain; charset=utf-8", "0:00 Artist A – A\n"},
      {"Friday Night", "tracklist", "corvane-live-friday-night-tracklist.txt", "text/plain; charset=utf-8", "1. 0:00 Artist A – A\n"},
      {"Friday Night", "cue", "corvane-live-friday-night.cue", "application/x-cue; charset=utf-8",
       "TITLE \"Friday Night\"\nFILE \"corvane-live-friday-night.mp3\" MP3\n"},
      {"Friday Night", "mixcloud", "corvane-live-friday-night-mixcloud.json", "application/json; charset=utf-8", "{\n  \"sections\": ["},
      {"\"; x=\"y", "cue", "corvane-live-x-y.cue", "application/x-cue; charset=utf-8", "TITLE \"'; x='y\"\n"},
      {"Ü ☆ ß!", "tracklist", "corvane-live-saved-set-tracklist.txt", "text/plain; charset=utf-8", "1. 0:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set_name) + " " + c.format);
    heard("A", "00:00");
    heard("B", "05:00");
    heard("C", "10:00");
    std::int64_t id = save_set(c.set_name);
    auto file = server->post_json(set_path(id) + "/download", json::object{{"format", c.format}});
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.header("Content-Disposition"), std::string("attachment; filename=\"") + c.file + "\"");
    EXPECT_EQ(file.header("Content-Type"), c.type);
    // Searching backwards from position 0 can match at the very start alone, so this is a
    // starts-with test. The rest of the text is covered by comparing it with the preview below.
    EXPECT_EQ(file.body.rfind(c.begins, 0), 0u) << file.body;
    auto preview = server->post_json(set_path(id), json::object{{"format", c.format}});
    EXPECT_EQ(preview.json().at("text"), json::value(file.body));
    EXPECT_EQ(preview.json().at("file_name"), c.file);
  }
}

TEST_F(TracklistRoutes, TheDjSetsTheRecordingsStartAndTheCueFile) {
  heard("A", "00:00");
  heard("B", "05:00");
  heard("C", "10:00");
  std::int64_t id = save_set("Set");
  struct Case {
    const char* name;
    json::object body;
    const char* text;
  };
  // 21:58:30 in UTC+1 is 20:58:30 UTC, 90 s before A, so the first three rows describe the same
  // recording: A lands at 1:30, B at 5:00 + 1:30 = 6:30, and an Intro chapter fills the start. In
  // the last row the recording begins two minutes into A: A is held at 0:00 instead of going
  // negative, while B is at 21:05 - 21:02 = 3:00.
  const std::vector<Case> cases = {
      {"first track 90 s in", {{"format", "youtube"}, {"first_track_at", 90}},
       "0:00 Intro\n1:30 Artist A – A\n6:30 Artist B – B\n11:30 Artist C – C\n"},
      {"first track at 1:30 as text", {{"format", "youtube"}, {"first_track_at", "1:30"}},
       "0:00 Intro\n1:30 Artist A – A\n6:30 Artist B – B\n11:30 Artist C – C\n"},
      {"recording started at 21:58:30 in UTC+1", {{"format", "youtube"}, {"recording_started_at", "2026-12-15T21:58:30+01:00"}},
       "0:00 Intro\n1:30 Artist A – A\n6:30 Artist B – B\n11:30 Artist C – C\n"},
      {"empty fields are the default", {{"format", "youtube"}, {"first_track_at", " "}, {"recording_started_at", ""}}, kThreeTracks},
      {"recording started during A", {{"format", "tracklist"}, {"recording_started_at", "2026-12-15T21:02:00Z"}},
       "1. 0:00 Artist A – A\n2. 3:00 Artist B – B\n3. 8:00 Artist C – C\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview_text(set_path(id), c.body), c.text);
  }
  // The name holds a Windows path, double quotes and a line break. The folders are dropped, the
  // quotes become apostrophes and the break a space, so the FILE line stays one line; the .wav
  // ending selects WAVE instead of MP3.
  auto cue = preview_text(set_path(id), json::object{{"format", "cue"}, {"file_name", "C:\\Users\\dj\\My \"Best\"\nSet.wav"}});
  // Cuts off everything from the first track on. Without a track, find() gives npos and the whole
  // text is compared, so the check still fails visibly.
  EXPECT_EQ(cue.substr(0, cue.find("  TRACK")), "TITLE \"Set\"\nFILE \"My 'Best' Set.wav\" WAVE\n");

  // Four seconds are too short for an Intro chapter of at least 10 s, so the first track is moved
  // to 0:00 and a note reports it.
  auto notes = server->post_json(set_path(id), json::object{{"format", "youtube"}, {"first_track_at", 4}}).json().at("notes");
  EXPECT_EQ(notes, json::array{"\u201cArtist A \u2013 A\u201d moved from 0:04 to 0:00: YouTube's first chapter starts at 0:00."});
}

TEST_F(TracklistRoutes, StartTimesSurviveCorrectionsSavingAndRestarts) {
  std::int64_t a = heard("A", "00:00");
  heard("B", "05:00");
  heard("C", "10:00");
  auto corrected = server->post_json("/api/history/update", json::object{{"id", a}, {"artist", "Fixed"}, {"title", "Name"}});
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  std::int64_t id = save_set("Kept");
  // Looks at the stored start itself, after the correction in the history and before the one in
  // the set, so a loss can be traced to its step.
  EXPECT_EQ(saved().at("saved_sets").as_array().at(0).at("tracks").as_array().at(0).at("started_at"), "2026-12-15T21:00:00.000000+00:00");
  // The track is addressed by its history id, so tracks must keep their ids when they are copied
  // into a set.
  auto fix = server->post_json("/api/sets/track/update",
                               json::object{{"set_id", id}, {"track_id", a}, {"artist", "Fixed"}, {"title", "Again"}});
  ASSERT_EQ(fix.status, 200) << fix.body;
  start();  // the same data file, read anew
  EXPECT_EQ(preview_text(set_path(id), {{"format", "youtube"}}),
            "0:00 Fixed – Again\n5:00 Artist B – B\n10:00 Artist C – C\n");
}

TEST_F(TracklistRoutes, EntriesFromBeforeStartTimesUseTheirIdentificationTime) {
  // Stopped first, so that no server is running on the data file while it is replaced; start()
  // then reads the new content. The stream below is a temporary, closed and flushed at the end of
  // its statement.
  server.reset();
  std::ofstream(dir / "track-history.json") << R"({"history": [
    {"id": 1, "artist": "Old", "title": "One", "artwork": null, "source": "automatic",
     "updated_at": "2025-01-01T20:00:00.000000+00:00", "identified_at": "2025-01-01T20:00:30.000000+00:00"},
    {"id": 2, "artist": "Old", "title": "Two", "artwork": null, "source": "automatic",
     "updated_at": "2025-01-01T20:04:00.000000+00:00", "identified_at": "2025-01-01T20:04:45.000000+00:00"}],
    "next_history_id": 3})";
  start();
  heard("New", "00:00");  // 2026: long after the old entries
  auto result = server->post_json("/api/history/tracklist", json::object{{"format", "mixcloud"}});
  ASSERT_EQ(result.status, 200) << result.body;
  auto sections = json::parse(result.json().at("text").as_string()).at("sections").as_array();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections.at(0).at("start_time"), 0);
  // From 20:00:30 to 20:04:45 is 4 min 15 s, or 255 s. Counting from updated_at would give 240, so
  // the number shows which of the two times is used.
  EXPECT_EQ(sections.at(1).at("start_time"), 255);
  EXPECT_EQ(sections.at(2).at("song"), "New");
  // Loading an old entry must not write a made-up start time into it.
  EXPECT_EQ(saved().at("history").as_array().at(0).as_object().contains("started_at"), false);
}

// A history kept across two evenings: the preview says so and where the second set begins,
// and the list, previewed or downloaded, starts from the entry the DJ picks.
TEST_F(TracklistRoutes, AHistoryOfTwoEveningsStartsFromTheChosenEntry) {
  heard("A", "00:00");
  heard("B", "05:00");
  heard("C", "10:00");
  std::vector<std::int64_t> next;
  // The titles are the clock times, so each line of the expected text shows which entry it came
  // from.
  for (const char* at : {"21:00:00", "21:05:00", "21:10:00"}) {
    next.push_back(add_history("Artist N", at, json::object{{"started_at", std::string("2026-12-17T") + at + ".000000+00:00"}}));
  }
  auto whole = server->post_json("/api/history/tracklist", json::object{{"format", "youtube"}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto answer = whole.json().as_object();
  // The second evening begins 47 h 50 min after C and 48 h after A; rounded to hours, both give
  // the 48 in the note.
  EXPECT_EQ(answer.at("notes").as_array().at(0),
            "These tracks span 2 sets, 48 hours apart, so their times run across the breaks. Choose the track your "
            "recording starts with.");
  auto sets = answer.at("sets").as_array();
  ASSERT_EQ(sets.size(), 2u);
  // The id given here for the second set is the value a client sends back as from_entry_id.
  EXPECT_EQ(sets.at(1).at("entry_id"), next.at(0));
  EXPECT_EQ(sets.at(1).at("started_at"), "2026-12-17T21:00:00.000000+00:00");
  EXPECT_EQ(sets.at(1).at("tracks"), 3);

  const std::string from_second_evening =
      "0:00 Artist N – 21:00:00\n5:00 Artist N – 21:05:00\n10:00 Artist N – 21:10:00\n";
  // Sent as text although the answer lists it as a number, so the route has to accept digits in a
  // string.
  json::object chosen{{"format", "youtube"}, {"from_entry_id", std::to_string(next.at(0))}};
  EXPECT_EQ(preview_text("/api/history/tracklist", chosen), from_second_evening);
  auto file = server->post_json("/api/history/tracklist/download", chosen);
  EXPECT_EQ(file.body, from_second_evening);
}

TEST_F(TracklistRoutes, RefusalsAnswerInPlainTextAndChangeNothing) {
  heard("A", "00:00");
  heard("B", "05:00");
  // Saved with two tracks, before the history grows to more. The youtube download of this set is
  // therefore refused for too few chapters.
  std::int64_t set = save_set("Two tracks");
  heard("C", "10:00");
  heard("D", "15:00");
  heard("E", "20:00");
  const std::string too_few =
      "YouTube shows chapters only when there are at least 3, each at least 10 s long: these tracks give 2";
  const std::string bad_position =
      "Enter where the first track starts in the recording as seconds, m:ss or h:mm:ss, up to 24 hours";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // Malformed values answer 400, and well-formed ids that match nothing answer 404. The limits are
  // tested just outside: "1:75" has more than 59 seconds, and 86401 is one more than the 86400 s
  // of 24 hours. Apart from the rows about the format itself, each row sends a known format, so
  // its own field causes the refusal.
  const std::vector<Case> cases = {
      {"set id not a number", "/api/sets/abc/tracklist", R"({"format":"cue"})", 400, "Choose a valid saved set"},
      {"unknown set", "/api/sets/999/tracklist/download", R"({"format":"cue"})", 404, "That saved set no longer exists"},
      {"no format", "/api/history/tracklist", "{}", 400, "Choose a tracklist format: youtube, tracklist, cue or mixcloud"},
      {"unknown format", "/api/history/tracklist/download", R"({"format":"pdf"})", 400,
       "Choose a tracklist format: youtube, tracklist, cue or mixcloud"},
      {"start without a zone", "/api/history/tracklist", R"({"format":"cue","recording_started_at":"2026-12-15T21:00"})", 400,
       "Enter when the recording started as a date and time"},
      {"position out of range", "/api/history/tracklist", R"({"format":"cue","first_track_at":"1:75"})", 400, bad_position},
      {"position over a day", "/api/history/tracklist", R"({"format":"cue","first_track_at":86401})", 400, bad_position},
      {"position negative", "/api/history/tracklist", R"({"format":"cue","first_track_at":-3})", 400, bad_position},
      {"both starts", "/api/history/tracklist",
       R"({"format":"cue","first_track_at":5,"recording_started_at":"2026-12-15T21:00:00Z"})", 400,
       "Give either when the recording started or where the first track starts in it, not both"},
      {"too few chapters", set_path(set) + "/download", R"({"format":"youtube"})", 400, too_few},
      {"first entry not a number", "/api/history/tracklist", R"({"format":"cue","from_entry_id":[1]})", 400,
       "Choose the track the recording starts with from the list"},
      {"first entry gone", "/api/history/tracklist/download", R"({"format":"cue","from_entry_id":99999})", 404,
       "The chosen first track is no longer in this list: choose another"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts the raw text with its content type set by hand, so the server gets exactly the body
    // written in the table.
    auto result = server->post(c.path, c.body, CallOptions{{{"Content-Type", "application/json"}}, ""});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.message);
    EXPECT_EQ(result.header("Content-Type"), "text/plain; charset=utf-8");
    // A refused download must not name an attachment, or a browser would save the message as the
    // tracklist.
    EXPECT_EQ(result.header("Content-Disposition"), "");
  }
  // The same request without the Origin header would be valid, so the foreign origin alone leads
  // to the 403.
  auto from_elsewhere = server->post("/api/history/tracklist/download", R"({"format":"cue"})",
                                     CallOptions{{{"Origin", "http://example.com"}}, ""});
  EXPECT_EQ(from_elsewhere.status, 403);
  EXPECT_EQ(from_elsewhere.body, "Requests from other web sites are not allowed");

  ASSERT_EQ(server->post_json("/api/history/clear", json::object{}).status, 200);
  auto empty = server->post_json("/api/history/tracklist", json::object{{"format", "tracklist"}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "There are no tracks to export");
  // Still the message of the clear above: the refused export after it did not replace the status.
  EXPECT_EQ(snapshot().at("status"), "Session track history cleared");
}

}  // namespace
}  // namespace corvane::testing
