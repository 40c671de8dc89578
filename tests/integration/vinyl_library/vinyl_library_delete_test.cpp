// POST /api/vinyl-library/delete through the real server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace corvane::testing {
namespace {

namespace json = boost::json;

// Runs every test against a fresh server with three saved records that share a title. Each pair
// differs in artist, release or both, so a delete that compared too few fields would take more
// than one of them.
class VinylLibraryDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<TestServer>(TestServerOptions{{}, dir / "track-history.json", {}});
    server->on_loop([this] {
      // Gives Daft Punk/12, Daft Punk/13 and Other/12. They are stored from the loop, the thread
      // that owns the state once the server runs.
      for (auto [artist, release] : {std::pair{"Daft Punk", 12}, std::pair{"Daft Punk", 13}, std::pair{"Other", 12}}) {
        server->app().state().remember_vinyl(core::Record{{"artist", artist},
                                                          {"title", "Around the World"},
                                                          {"source", "discogs"},
                                                          {"discogs_release_id", release}});
      }
      return 0;
    });
  }

  // Lists the saved records as "artist/release", in library order. The strings are built on the
  // loop, so the test's thread holds copies and does not touch the live state. A record without a
  // whole-number release id makes this throw.
  std::vector<std::string> library() {
    return server->on_loop([this] {
      std::vector<std::string> out;
      for (const auto& entry : server->app().state().vinyl_library()) {
        out.push_back(core::record_text(entry, "artist") + "/" + std::to_string(entry.at("discogs_release_id").as_int64()));
      }
      return out;
    });
  }

  // Returns the raw text of the data file, so that two calls can be compared byte for byte; a file
  // that cannot be opened gives an empty string.
  std::string data_file() {
    std::ifstream in(dir / "track-history.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir;
  // Declared after the folder and so destroyed before it: the server is gone by the time its data
  // file's folder is removed.
  std::unique_ptr<TestServer> server;
};

TEST_F(VinylLibraryDelete, RemovesTheMatchingEntryAndAnswersWithTheSnapshot) {
  // The id comes as text and the artist with spaces around it; "12" must still be read as 12 and "
  // Daft Punk " matched as "Daft Punk".
  auto result = server->post_json("/api/vinyl-library/delete",
                                  json::object{{"release_id", "12"}, {"artist", "  Daft Punk "},
                                               {"title", "Around the World"}});
  ASSERT_EQ(result.status, 200) << result.body;
  auto snapshot = result.json().as_object();
  EXPECT_EQ(snapshot.at("status"), "Track removed from My vinyl");
  EXPECT_EQ(snapshot.at("vinyl_library").as_array().size(), 2u);
  // The neighbours stay: one shares the artist, the other the release id.
  EXPECT_EQ(library(), (std::vector<std::string>{"Daft Punk/13", "Other/12"}));
  // The file is read straight after the answer, so the removal has to be on disk before the server
  // replies.
  EXPECT_EQ(json::parse(data_file()).at("vinyl_library").as_array().size(), 2u);

  // A number's fraction is dropped.
  result = server->post_json("/api/vinyl-library/delete",
                             json::object{{"release_id", 13.9}, {"artist", "Daft Punk"}, {"title", "Around the World"}});
  ASSERT_EQ(result.status, 200) << result.body;
  // 13.9 is cut to 13, which matches the remaining Daft Punk record. Rounding would give 14, which
  // no record has, and the answer would be 404.
  EXPECT_EQ(library(), (std::vector<std::string>{"Other/12"}));
}

// The pages ask every action for the live view: a year of saved sets makes the whole
// snapshot megabytes long, which a delete must not send back.
TEST_F(VinylLibraryDelete, AnswersWithTheLiveViewWhenAskedForTheMinimalAnswer) {
  CallOptions minimal;
  // The Prefer header is what selects the short answer, so the call goes through post() with its
  // own headers and a body serialized by hand.
  minimal.headers = {{"Content-Type", "application/json"}, {"Prefer", "return=minimal"}};
  auto result = server->post("/api/vinyl-library/delete",
                             json::serialize(json::object{{"release_id", 12}, {"artist", "Daft Punk"},
                                                          {"title", "Around the World"}}),
                             minimal);
  ASSERT_EQ(result.status, 200) << result.body;
  auto live = result.json().as_object();
  EXPECT_EQ(live.at("status"), "Track removed from My vinyl");
  EXPECT_FALSE(live.contains("vinyl_library"));
  // The revisions are compared with a separate read made afterwards, so the delete must have
  // finished changing them before its answer is put together.
  EXPECT_EQ(live.at("revisions").as_object(), server->get("/api/live").json().at("revisions").as_object());
  EXPECT_EQ(library(), (std::vector<std::string>{"Daft Punk/13", "Other/12"}));
}

// Two kinds of refusal: an id that cannot be read as a number is 400, while a readable request
// that matches no record is 404. A missing title belongs to the second kind, as it simply matches
// nothing, and artists are compared with regard to case.
TEST_F(VinylLibraryDelete, RefusesAndChangesNothing) {
  struct Case {
    const char* name;
    json::object body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"release id not a number", {{"release_id", "abc"}, {"artist", "Daft Punk"}, {"title", "Around the World"}},
       400, "Choose a valid saved vinyl track"},
      {"release id missing", {{"artist", "Daft Punk"}, {"title", "Around the World"}}, 400,
       "Choose a valid saved vinyl track"},
      {"artist differs in case", {{"release_id", 12}, {"artist", "daft punk"}, {"title", "Around the World"}}, 404,
       "That saved vinyl track no longer exists"},
      {"title missing", {{"release_id", 12}, {"artist", "Daft Punk"}}, 404, "That saved vinyl track no longer exists"},
      {"another release", {{"release_id", 14}, {"artist", "Daft Punk"}, {"title", "Around the World"}}, 404,
       "That saved vinyl track no longer exists"},
  };
  std::string file_before = data_file();
  // The cases share one server and are not reset in between; the checks after the loop therefore
  // catch a change made by any of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server->post_json("/api/vinyl-library/delete", c.body);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.message);
  }
  EXPECT_EQ(library(), (std::vector<std::string>{"Daft Punk/12", "Daft Punk/13", "Other/12"}));
  EXPECT_EQ(data_file(), file_before);
  // A refusal is told to the caller alone: the status shown to everyone keeps its starting text.
  EXPECT_EQ(server->get("/api/state").json().at("status"), "Waiting for audio");
}

}  // namespace
}  // namespace corvane::testing
