// The library inside the running program: a data folder holding a music library puts the
// `local` step in front of the provider, so /api/recognize names library tracks with the
// service unreachable, and asks the service for everything else.
#include <gtest/gtest.h>

#include "integration/library/music_fixture.hpp"
#include "library/music_library.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;

TEST(RecognizeWithLibrary, LibraryTracksNeedNoNetworkOtherMusicGoesToTheService) {
  TempDir scratch;
  fs::create_directories(scratch / "music");
  cut_excerpt(kMachineWars, 20, 60, scratch / "music" / "Corvane Test - Machine Edit.wav");
  {
    corvane::library::MusicLibrary library(corvane::library::library_folder(scratch / "data"));
    library.add_folders({scratch / "music"});
  }
  TestServerOptions options;
  options.data_file = scratch / "data" / "track-history.json";
  options.config.recognition_provider = "test";
  options.config.shazam_url = "http://127.0.0.1:9";  // nothing listens: no network
  TestServer server(std::move(options));
  ASSERT_EQ(server.post_json("/api/listening", boost::json::object{{"listening", true}}).status, 200);

  cut_excerpt(kMachineWars, 40, 10, scratch / "in.wav", "speed", 0.96);
  auto known = server.post("/api/recognize", read_bytes(scratch / "in.wav"));
  ASSERT_EQ(known.status, 200) << known.body;
  auto answer = known.json().as_object();
  EXPECT_EQ(answer.at("matched"), true);
  const auto& track = answer.at("track").as_object();
  EXPECT_EQ(track.at("artist"), "Corvane Test");
  EXPECT_EQ(track.at("title"), "Machine Edit");
  EXPECT_EQ(track.at("source"), "automatic");
  EXPECT_TRUE(track.at("path").as_string().ends_with("Corvane Test - Machine Edit.wav"));
  EXPECT_NEAR(track.at("speed").to_number<double>(), 0.96, 0.01);

  cut_excerpt(kHeldOut, 40, 10, scratch / "out.wav");
  auto unknown = server.post("/api/recognize", read_bytes(scratch / "out.wav"));
  EXPECT_EQ(unknown.status, 502) << "the unreachable service was asked: " << unknown.body;
}

}  // namespace
