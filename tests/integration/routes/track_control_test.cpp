// The track control routes through the real server: manual entry, "ID — ID", interval,
// removal, restore, retry and the overlay switches.
#include "route_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

using TrackControl = RouteTest;

// Spaces around the artist and the artwork address are cut off, and artwork of spaces alone
// becomes null instead of an empty string. The first entry is also looked up in the data file, so
// the answer alone does not satisfy the test.
TEST_F(TrackControl, ManualEntryTrimsAndTreatsBlankArtworkAsNone) {
  auto result = server->post_json("/api/manual", json::object{{"artist", "  Artist  "}, {"title", "Track"},
                                                                {"artwork", "   "}});
  ASSERT_EQ(result.status, 200) << result.body;
  auto state = result.json().as_object();
  const auto& track = state.at("track").as_object();
  EXPECT_EQ(track.at("artist"), "Artist");
  EXPECT_EQ(track.at("title"), "Track");
  EXPECT_TRUE(track.at("artwork").is_null());
  EXPECT_EQ(track.at("source"), "manual");
  EXPECT_EQ(state.at("status"), "Track corrected manually");
  EXPECT_EQ(saved().at("history").as_array().size(), 1u);

  result = server->post_json("/api/manual", json::object{{"artist", "B"}, {"title", "C"},
                                                          {"artwork", " https://img.example/c.jpg "}});
  EXPECT_EQ(result.json().at("track").at("artwork"), "https://img.example/c.jpg");
}

TEST_F(TrackControl, ManualEntryRefusals) {
  show_track("Shown", "Track");
  // Kept as raw text, so that any rewrite of the file that changes a single byte shows up after
  // the refusals.
  std::string before = data_file();
  // An empty title, an artist of spaces and a missing artist share one message: a missing field is
  // treated like an empty one and does not count as a malformed request.
  for (const auto& body : {json::object{{"artist", "Artist"}, {"title", ""}}, json::object{{"artist", " "}, {"title", "T"}},
                           json::object{{"title", "T"}}}) {
    auto result = server->post_json("/api/manual", body);
    EXPECT_EQ(result.status, 400);
    EXPECT_EQ(result.body, "Enter both the artist and track title");
  }
  // A body that is not an object, or not complete JSON, gets 500 and not the 400 meant for a DJ's
  // incomplete entry. Like the refusals above, it must leave the file and the shown track alone.
  EXPECT_EQ(server->post("/api/manual", "[1, 2]").status, 500);
  EXPECT_EQ(server->post("/api/manual", "{\"artist\": ").status, 500);
  EXPECT_EQ(data_file(), before);
  EXPECT_EQ(snapshot().at("track").at("artist"), "Shown");
}

// The second reset answers just like the first but adds no second placeholder, so history ends
// with two entries and not three.
TEST_F(TrackControl, ResetTwiceSavesOnePlaceholder) {
  show_track("Artist", "Track");
  for (int i = 0; i < 2; ++i) {
    auto result = server->post("/api/reset");
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(result.json().at("status"), "Track not identified — saved as ID — ID");
  }
  auto history = snapshot().at("history").as_array();
  ASSERT_EQ(history.size(), 2u);
  // The snapshot lists history newest first, the reverse of the state's own list, where the
  // fixture finds the newest entry at the back.
  EXPECT_EQ(history[0].at("source"), "unidentified");
  EXPECT_EQ(history[1].at("artist"), "Artist");
}

TEST_F(TrackControl, IntervalFinishesTheShownTrack) {
  show_track("Artist", "Track");
  // Sets the listening flag directly in the state, so the test needs no audio source.
  server->on_loop([this] { return core::AppStateTestAccess::listening(server->app().state()) = true; });
  // The route takes no input, so a body that is not JSON must not make it fail.
  auto state = server->post("/api/interval", "ignored body").json().as_object();
  EXPECT_EQ(state.at("track").at("source"), "unknown");
  EXPECT_EQ(state.at("previous_track").at("artist"), "Artist");
  EXPECT_EQ(state.at("transitioning"), true);
  EXPECT_EQ(state.at("status"), "Track finished — finding the next track");
}

TEST_F(TrackControl, RestoreWithNothingToRestoreIsRefused) {
  auto result = server->post("/api/track/restore-previous");
  EXPECT_EQ(result.status, 409);
  EXPECT_EQ(result.body, "There is no previous track available to restore");
  // The refusal also becomes the status in the snapshot, so pages that only follow the state see
  // it too.
  EXPECT_EQ(snapshot().at("status"), "There is no previous track available to restore");
}

TEST_F(TrackControl, RestoreBringsBackThePreviousTrack) {
  show_track("First", "One");
  // The interval clears the shown track and keeps it as the previous one, which is what restore
  // then brings back. Without this step the request would be refused as in the test above.
  server->post("/api/interval");
  auto result = server->post("/api/track/restore-previous");
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.json().at("track").at("artist"), "First");
  EXPECT_EQ(result.json().at("status"), "Wrong ID removed — previous track restored");
}

TEST_F(TrackControl, OperationsWithoutBodyAnswerTheSnapshot) {
  struct Case {
    const char* path;
    const char* status;
  };
  // The order matters: removal comes last, and the check after the loops relies on it having left
  // no track shown.
  const Case cases[] = {
      {"/api/overlay/hide", "Track ID hidden on the overlay"},
      {"/api/overlay/show", "Track ID visible on the overlay"},
      {"/api/recognition/retry", "Recognition refreshed — listening for the current track"},
      {"/api/track/remove", "Wrong ID removed — ignored until you retry recognition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const char* body : {"", "not json at all"}) {
      // Shown anew on every pass, because a removal leaves nothing for the next pass to act on.
      // Each path runs with an empty body and with text that is not JSON, and both must give the
      // same status.
      show_track("Artist", "Track");
      auto result = server->post(c.path, body);
      ASSERT_EQ(result.status, 200) << result.body;
      EXPECT_EQ(result.json().at("status"), c.status);
    }
  }
  EXPECT_EQ(snapshot().at("track").at("source"), "unknown");
}

// Hiding sets a flag beside the track and does not clear it, so a page can still show the DJ what
// the overlay leaves out.
TEST_F(TrackControl, HidingKeepsTheTrackInTheSnapshot) {
  show_track("Artist", "Track");
  server->post("/api/overlay/hide");
  auto state = snapshot();
  EXPECT_EQ(state.at("overlay_hidden"), true);
  EXPECT_EQ(state.at("track").at("artist"), "Artist");
}

// The incoming track and undo through HTTP: the live view names the candidate, the actions
// answer with the snapshot, and each refuses with 409 when there is nothing to act on.
TEST_F(TrackControl, IncomingTrackAndUndoRoutes) {
  struct Refused {
    const char* route;
    const char* message;
  };
  const Refused refusals[] = {
      {"/api/incoming/accept", "There is no incoming track to accept"},
      {"/api/incoming/reject", "There is no incoming track to turn down"},
      {"/api/undo", "There is nothing to undo"},
  };
  // A track is on show, yet all three actions are refused: a manual entry creates no incoming
  // candidate, and this first one leaves nothing to undo.
  show_track("Shown", "Track");
  for (const auto& r : refusals) {
    auto result = server->post(r.route);
    EXPECT_EQ(result.status, 409) << r.route;
    EXPECT_EQ(result.body, r.message);
  }
  EXPECT_TRUE(json::parse(server->get("/api/live").body).at("incoming").is_null());

  server->on_loop([this] {
    auto& state = server->app().state();
    // Feeds in a match for another track while "Shown" is on display. One match does not replace
    // it; it becomes the incoming candidate with a single vote, as the live view reports below.
    state.accept_match(core::Record{{"artist", "Next"}, {"title", "Song"}, {"artwork", nullptr},
                                    {"source", "automatic"}, {"updated_at", state.utc_text()}});
    return true;
  });
  auto incoming = json::parse(server->get("/api/live").body).at("incoming");
  ASSERT_TRUE(incoming.is_object());
  EXPECT_EQ(incoming.at("title"), "Song");
  EXPECT_EQ(incoming.at("votes"), 1);
  auto accepted = server->post("/api/incoming/accept");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json().at("track").at("artist"), "Next");
  // Accepting adds "Next" to the saved history beside "Shown", which makes two entries.
  EXPECT_EQ(saved().at("history").as_array().size(), 2u);

  auto removed = server->post("/api/track/remove");
  EXPECT_EQ(removed.json().at("track").at("source"), "unknown");
  auto undone = server->post("/api/undo");
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(undone.json().at("track").at("artist"), "Next");
  // Still two: undoing the removal brings the track back without adding it to history a second
  // time.
  EXPECT_EQ(saved().at("history").as_array().size(), 2u);
}

}  // namespace
}  // namespace corvane::testing
