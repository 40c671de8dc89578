// The control page's audio stream through the running program: chunks of PCM reach the
// listening pipeline, which names library tracks without the service, and which stops
// asking a service that refuses, says so, and keeps the track on screen.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "integration/library/music_fixture.hpp"
#include "library/music_library.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace corvane::testing;
using corvane::fakes::FakeHttpServer;

constexpr int kRate = 16000;

// `seconds` of `source` from `start` as the page streams it: mono 16-bit little-endian PCM.
std::string pcm_of(const fs::path& source, double start, double seconds, const fs::path& scratch) {
  fs::path out = scratch / "stream.raw";
  std::string command = "sox -q " + quoted(source) + " -r 16000 -c 1 -b 16 -e signed-integer -L " + quoted(out) +
                        " trim " + std::to_string(start) + " " + std::to_string(seconds);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_bytes(out);
}

std::string chunk_target(std::uint64_t at) { return "/api/listen/audio?at=" + std::to_string(at) + "&rate=16000"; }

class ListenStream : public ::testing::Test {
 protected:
  // Streams `pcm` in half-second chunks at twice the speed it plays; returns the last answer.
  json::object stream(TestServer& server, const std::string& pcm, std::uint64_t first_frame = 0) {
    const std::size_t chunk_bytes = kRate;  // half a second of 16-bit samples
    json::object last;
    for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
      auto result = server.post(chunk_target(first_frame + at / 2), pcm.substr(at, chunk_bytes));
      EXPECT_EQ(result.status, 200) << result.body;
      if (result.status == 200) last = result.json().at("listening").as_object();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last;
  }

  TempDir scratch;
};

TEST_F(ListenStream, ChunksAreCheckedBeforeTheyReachThePipeline) {
  TestServer server;
  std::string half_second(kRate, '\0');
  EXPECT_EQ(server.post(chunk_target(0), half_second).status, 409) << "not listening";
  ASSERT_EQ(server.post_json("/api/listening", json::object{{"listening", true}}).status, 200);
  for (const char* target : {"/api/listen/audio?rate=16000", "/api/listen/audio?at=0", "/api/listen/audio?at=-1&rate=16000",
                             "/api/listen/audio?at=0&rate=100", "/api/listen/audio?at=0&rate=16k"}) {
    EXPECT_EQ(server.post(target, half_second).status, 400) << target;
  }
  EXPECT_EQ(server.post(chunk_target(0), std::string(3, '\0')).status, 400) << "half a sample";
  EXPECT_EQ(server.post(chunk_target(0), std::string(4 * 192'000 * 2 + 2, '\0')).status, 413);
  auto fine = server.post(chunk_target(0), half_second);
  ASSERT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(fine.json().at("listening").at("service_budget_per_minute"), 4);
}

TEST_F(ListenStream, ALibraryTrackGoesOnScreenWithoutTheService) {
  fs::create_directories(scratch / "music");
  cut_excerpt(kMachineWars, 20, 60, scratch / "music" / "Corvane Test - Machine Edit.wav");
  {
    corvane::library::MusicLibrary library(corvane::library::library_folder(scratch / "data"));
    library.add_folders({scratch / "music"});
  }
  FakeHttpServer service;
  TestServerOptions options;
  options.data_file = scratch / "data" / "track-history.json";
  options.config.shazam_url = service.url();
  TestServer server(std::move(options));
  ASSERT_EQ(server.post_json("/api/listening", json::object{{"listening", true}}).status, 200);

  json::object status = stream(server, pcm_of(kMachineWars, 30, 16, scratch.path()));
  auto track = server.get("/api/live").json().at("track").as_object();
  EXPECT_EQ(track.at("artist"), "Corvane Test");
  EXPECT_EQ(track.at("title"), "Machine Edit");
  EXPECT_EQ(status.at("last_answer"), "library");
  EXPECT_GE(status.at("local_lookups").to_number<int>(), 5);
  EXPECT_EQ(status.at("service_requests"), 0);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ListenStream, ARefusingServiceIsBackedOffAndTheDjToldWhileTheTrackStays) {
  FakeHttpServer service;
  corvane::fakes::ScriptedResponse limited = corvane::fakes::text_answer("<html>Too Many Requests</html>", 429);
  limited.headers.emplace_back("Retry-After", "40");
  service.on("POST", "/discovery/v5/*", limited);
  TestServerOptions options;
  options.config.shazam_url = service.url();
  TestServer server(std::move(options));
  server.on_loop([&] {
    server.app().state().correct_current_by_hand("On Air", "Now", "");
    return 0;
  });
  ASSERT_EQ(server.post_json("/api/listening", json::object{{"listening", true}}).status, 200);

  // Unknown music under a track on screen: after 8 s the service is asked once, refuses, and
  // is not asked again for 40 s.
  json::object status = stream(server, pcm_of(kHeldOut, 30, 26, scratch.path()));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(status.at("refusals"), 1);
  double next_try = status.at("next_service_try_seconds").to_number<double>();
  EXPECT_NEAR(next_try, 38, 3);
  EXPECT_EQ(std::string(status.at("message").as_string()), "The recognition service is limiting requests — next try in " +
                                       std::to_string(static_cast<int>(next_try)) + " s");
  auto live = server.get("/api/live").json();
  EXPECT_EQ(live.at("track").at("artist"), "On Air") << "a refusal is no verdict on the audio";

  // A whole sample posted meanwhile is not sent either: the answer says when the service is tried.
  cut_excerpt(kHeldOut, 40, 10, scratch / "sample.wav");
  auto sample = server.post("/api/recognize", read_bytes(scratch / "sample.wav"));
  EXPECT_EQ(sample.status, 502);
  EXPECT_NE(sample.body.find("limiting requests"), std::string::npos) << sample.body;
  EXPECT_EQ(service.requests().size(), 1u);
  auto diagnostics = server.get("/api/diagnostics").json();
  EXPECT_EQ(diagnostics.at("listening_pipeline").at("refusals"), 1);
}

}  // namespace
