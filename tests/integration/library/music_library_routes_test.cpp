// "My music" in the running program: a folder added through the routes is indexed in the
// background, and its tracks are recognised offline as soon as they are stored, without a
// restart; removing the folder hands recognition back to the service.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "integration/library/music_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace corvane::testing;

class MusicLibraryRoutes : public ::testing::Test {
 protected:
  // The service address is unreachable on purpose: a 200 from /api/recognize can then come only
  // from the library, and a 502 shows that the service was tried. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    fs::create_directories(scratch / "music");
    TestServerOptions options;
    options.data_file = scratch / "data" / "track-history.json";
    options.config.shazam_url = "http://127.0.0.1:9";  // nothing listens: no network
    server = std::make_unique<TestServer>(std::move(options));
    ASSERT_EQ(server->post_json("/api/listening", json::object{{"listening", true}}).status, 200);
  }

  json::object status() { return server->get("/api/music-library").json().as_object(); }

  // Polls every 50 ms and returns the last status seen, also when two minutes have passed. On a
  // timeout "indexing" is still true in the result, so a caller that depends on the finished job
  // has to check it.
  json::object wait_until_indexed() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      json::object now = status();
      if (!now.at("indexing").as_bool() || std::chrono::steady_clock::now() > deadline) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Leaves the cut excerpt in sample.wav, which a test may read again to post the same audio
  // without another sox run.
  HttpResult recognize(const fs::path& source, double start, const std::string& effect = "", double factor = 1) {
    cut_excerpt(source, start, 10, scratch / "sample.wav", effect, factor);
    return server->post("/api/recognize", read_bytes(scratch / "sample.wav"));
  }

  // Declared before the server, so the server is destroyed first and never outlives the folder
  // that holds its data.
  TempDir scratch;
  std::unique_ptr<TestServer> server;
};

TEST_F(MusicLibraryRoutes, AddedFolderIsIndexedInTheBackgroundAndRecognisedWithoutRestart) {
  // The stored file covers seconds 20 to 80 of the track, so the samples cut from second 40 below
  // start 20 s into it. Even at speed 1.04 they end at 50.4, well inside.
  cut_excerpt(kMachineWars, 20, 60, scratch / "music" / "Corvane Test - Machine Edit.wav");
  // An audio extension with plain text inside: the scan must count the file as found and done,
  // list it as skipped with a reason, and still index its neighbour.
  std::ofstream(scratch / "music" / "broken.flac") << "not audio at all";
  EXPECT_EQ(status().at("tracks"), 0u) << "no library before the DJ adds music";
  // The baseline for the rest of the test: this excerpt fails while the library is empty, so the
  // later 200 is owed to the added folder.
  EXPECT_EQ(recognize(kMachineWars, 40).status, 502) << "the unreachable service answers before any music is added";

  // 202 means the job was accepted, not finished. The tracks can be relied on only after
  // wait_until_indexed.
  auto added = server->post_json("/api/music-library/folders", json::object{{"folder", (scratch / "music").string()}});
  ASSERT_EQ(added.status, 202) << added.body;
  EXPECT_EQ(added.json().at("indexing"), true);

  json::object done = wait_until_indexed();
  ASSERT_EQ(done.at("indexing"), false) << json::serialize(done);
  EXPECT_EQ(done.at("removing"), false);
  EXPECT_EQ(done.at("folders").as_array().size(), 1u);
  EXPECT_EQ(done.at("tracks"), 1u);
  // 60 s are 60 / 3600 = 0.0167 hours; the tolerance of 0.001 hours allows 3.6 s either way.
  EXPECT_NEAR(done.at("hours").to_number<double>(), 60.0 / 3600, 0.001);
  EXPECT_GT(done.at("index_bytes").to_number<double>(), 0);
  const auto& progress = done.at("progress").as_object();
  EXPECT_EQ(progress.at("files_found"), 2u);
  EXPECT_EQ(progress.at("files_done"), 2u);
  EXPECT_EQ(progress.at("files_indexed"), 1u);
  // The counters have to add up: 2 files found and done = 1 indexed + 1 skipped.
  EXPECT_EQ(progress.at("files_skipped"), 1u);
  ASSERT_EQ(done.at("skipped").as_array().size(), 1u);
  EXPECT_TRUE(done.at("skipped").at(0).at("path").as_string().ends_with("broken.flac"));
  EXPECT_FALSE(done.at("skipped").at(0).at("reason").as_string().empty());

  auto known = recognize(kMachineWars, 40, "speed", 1.04);
  ASSERT_EQ(known.status, 200) << known.body;
  json::value answer = known.json();
  const auto& track = answer.at("track").as_object();
  EXPECT_EQ(track.at("title"), "Machine Edit");
  EXPECT_NEAR(track.at("speed").to_number<double>(), 1.04, 0.01);
  // The vote over samples puts it on screen with its path, which tells the page where it
  // came from.
  server->on_loop([&] {
    // Goes through on_loop instead of touching the state from the test's thread, and comes before
    // the votes below, which are posted one right after another.
    server->app().state().set_timing(corvane::core::TimingSettings{0, 0});
    return 0;
  });
  json::object shown;
  std::string sample = read_bytes(scratch / "sample.wav");
  // One sample need not be enough to change the screen, so the same bytes are posted up to five
  // times, stopping once the title shows. The track is copied into `shown` because `state` ends
  // with each round.
  for (int i = 0; i < 5 && shown.if_contains("title") == nullptr; ++i) {
    auto vote = server->post("/api/recognize", sample);
    ASSERT_EQ(vote.status, 200) << vote.body;
    json::value state = vote.json().at("state");
    if (state.at("track").at("title") == "Machine Edit") shown = state.at("track").as_object();
  }
  ASSERT_TRUE(shown.contains("title")) << "never shown";
  EXPECT_TRUE(shown.contains("path")) << json::serialize(shown);

  // Removes the folder by the path the status lists, not the one posted, so the request names the
  // entry just as the library reports it.
  std::string folder(done.at("folders").at(0).as_string());
  auto removed = server->post_json("/api/music-library/folders/remove", json::object{{"folder", folder}});
  ASSERT_EQ(removed.status, 202) << removed.body;
  json::object after = wait_until_indexed();
  EXPECT_EQ(after.at("folders").as_array().size(), 0u);
  EXPECT_EQ(after.at("tracks"), 0u);
  EXPECT_EQ(after.at("removing"), true) << "the page titles the last job a removal, not indexing";
  EXPECT_EQ(recognize(kMachineWars, 40).status, 502) << "a removed folder's tracks go back to the service";
}

TEST_F(MusicLibraryRoutes, RefusesFoldersItCannotUse) {
  fs::create_directories(scratch / "data" / "backups");
  // `folder` is a JSON value, not a string, so that a case can also send null. `message` need only
  // be part of the answer's body.
  struct Case {
    const char* route;
    json::value folder;
    int status;
    const char* message;
  };
  // The backups folder is created first, since a missing one could be refused as not existing
  // before the data folder rule is reached; SetUp puts the data file in scratch/data, which makes
  // that the data folder. The music folder exists too but was never added, hence 404 and not 400.
  const Case cases[] = {
      {"/api/music-library/folders", "", 400, "Type the full path of a music folder"},
      {"/api/music-library/folders", nullptr, 400, "Type the full path of a music folder"},
      {"/api/music-library/folders", "Music/Promos", 400, "Type the folder's full path, starting at the top of the disk"},
      {"/api/music-library/folders", json::string((scratch / "missing").string()), 400, "That folder does not exist or cannot be opened"},
      {"/api/music-library/folders", "/", 400, "That is the whole disk"},
      {"/api/music-library/folders", "/proc", 400, "one of the system's own folders"},
      {"/api/music-library/folders", json::string((scratch / "data" / "backups").string()), 400,
       "inside the program's data folder"},
      {"/api/music-library/folders/remove", "", 400, "Choose a folder to remove"},
      {"/api/music-library/folders/remove", json::string((scratch / "music").string()), 404, "That folder is not in My music"},
  };
  for (const Case& c : cases) {
    auto answer = server->post_json(c.route, json::object{{"folder", c.folder}});
    EXPECT_EQ(answer.status, c.status) << c.route << " " << json::serialize(c.folder);
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << answer.body;
  }
  // A refusal must leave nothing behind: no folder listed and no scan started.
  EXPECT_EQ(status().at("folders").as_array().size(), 0u);
  EXPECT_EQ(status().at("indexing"), false);
}

// The DJ stops a long scan from the page: the running scan ends with what it stored, the
// scans waiting behind it are dropped, and the page is told why it stopped.
TEST_F(MusicLibraryRoutes, CancelStopsTheRunningScanAndDropsTheWaitingOnes) {
  fs::create_directories(scratch / "later");
  const std::string noise = (scratch / "music" / "long noise.flac").string();
  // Half an hour of noise (1800 s × 8000 samples = 14.4 million) keeps the first scan busy, so the
  // second folder has to wait and the cancel arrives while a file is being read.
  ASSERT_EQ(std::system(("sox -q -n -r 8000 -c 1 '" + noise + "' synth 1800 whitenoise").c_str()), 0);
  ASSERT_EQ(server->post_json("/api/music-library/folders", json::object{{"folder", (scratch / "music").string()}}).status, 202);
  ASSERT_EQ(server->post_json("/api/music-library/folders", json::object{{"folder", (scratch / "later").string()}}).status, 202);
  // Once the long file is being read (the folder walk found it).
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       status().at("progress").at("files_found") == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto cancelled = server->post("/api/music-library/cancel", "");
  ASSERT_EQ(cancelled.status, 202) << cancelled.body;
  json::object done = wait_until_indexed();
  ASSERT_EQ(done.at("indexing"), false);
  EXPECT_NE(done.at("error").as_string().find("Scan stopped"), std::string::npos) << json::serialize(done);
  // The only file was interrupted, so no track is stored. Its folder stays listed all the same,
  // while the waiting one was never entered.
  EXPECT_EQ(done.at("tracks"), 0u);
  EXPECT_EQ(done.at("folders").as_array().size(), 1u) << "the waiting scan never ran";
  // The message of the stopped scan must not stick: a rescan is accepted, runs to its end and
  // leaves "error" empty.
  auto again = server->post("/api/music-library/rescan", "");
  ASSERT_EQ(again.status, 202);
  EXPECT_EQ(wait_until_indexed().at("error"), "") << "the next scan runs as usual";
}

// A plain TEST, because the fixture always sets a data file. With default options there is none,
// and the route answers 503 with an explanation instead of an empty library.
TEST(MusicLibraryWithoutDataFolder, SaysItNeedsOne) {
  TestServer server;
  auto answer = server.get("/api/music-library");
  EXPECT_EQ(answer.status, 503);
  EXPECT_NE(answer.body.find("My music needs the app's data folder"), std::string::npos) << answer.body;
}

}  // namespace
