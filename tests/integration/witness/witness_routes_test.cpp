// The DJ programs' settings through the running program: all off at first, only their own
// file names accepted, kept in the data folder, and an enabled program read off the event
// loop until its status line names what it plays.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace corvane::testing;

json::object source_of(const json::value& answer, const std::string& name) {
  for (const auto& source : answer.at("sources").as_array()) {
    if (source.at("name") == name.c_str()) return source.as_object();
  }
  ADD_FAILURE() << "no source " << name;
  return {};
}

// The report once `done` holds for it, or the last one after a generous while.
json::value report_when(TestServer& server, const std::function<bool(const json::value&)>& done) {
  json::value report;
  for (int i = 0; i < 200; ++i) {
    report = server.get("/api/witnesses").json();
    if (done(report)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return report;
}

TEST(WitnessRoutes, OffAtFirstAndOnlyTheProgramsOwnFilesMayBeNamed) {
  TestServer server;
  json::value report = server.get("/api/witnesses").json();
  std::vector<std::string> names;
  for (const auto& source : report.at("sources").as_array()) {
    names.emplace_back(source.at("name").as_string());
    EXPECT_EQ(source.at("enabled"), false);
    EXPECT_EQ(source.at("line"), "off");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"serato", "virtualdj", "djay", "mixxx", "broadcast"}));

  struct Case {
    json::object body;
    const char* message;
  } refused[] = {
      {{{"name", "rekordbox"}, {"enabled", true}}, "There is no such DJ program"},
      {{{"name", "serato"}, {"enabled", "yes"}}, "`enabled` must be true or false"},
      {{{"name", "serato"}, {"place", "Serato/master.sqlite"}}, "The place must be a full path"},
      {{{"name", "serato"}, {"place", "/home/dj/.ssh/id_ed25519"}}, "The place must end in master.sqlite"},
      {{{"name", "virtualdj"}, {"place", "/home/dj/VirtualDJ/History/../../.ssh/History"}},
       "The place must not contain . or .. steps"},
      {{{"name", "broadcast"}, {"enabled", true}}, "Set a password for the broadcast first"},
      {{{"name", "broadcast"}, {"port", 80}, {"password", "x"}}, "The port must be a number from 1024 to 65535"},
  };
  for (const Case& c : refused) {
    auto result = server.post_json("/api/witnesses", c.body);
    EXPECT_EQ(result.status, 400) << json::serialize(c.body);
    EXPECT_NE(result.body.find(c.message), std::string::npos) << result.body;
  }
  EXPECT_EQ(source_of(server.get("/api/witnesses").json(), "serato").at("enabled"), false);
}

TEST(WitnessRoutes, AnEnabledProgramIsReadAndItsSettingKept) {
  TempDir data, dj;
  const fs::path file = dj / "NowPlaying.txt";
  std::ofstream(file) << "Title: Strings of Life\nArtist: Rhythim Is Rhythim\n";
  TestServerOptions options;
  options.data_file = data / "track-history.json";
  {
    TestServer server(options);
    auto result = server.post_json("/api/witnesses", json::object{{"name", "djay"}, {"enabled", true}, {"place", file.string()}});
    ASSERT_EQ(result.status, 200) << result.body;
    json::value report = report_when(server, [](const json::value& r) { return source_of(r, "djay").at("phase") == "reading"; });
    json::object djay = source_of(report, "djay");
    EXPECT_EQ(djay.at("line"), "found, reading NowPlaying.txt; last track: Rhythim Is Rhythim — Strings of Life");
    EXPECT_EQ(djay.at("place").as_string(), file.string());
    // Nothing is heard while listening is off: named, but not on screen.
    EXPECT_EQ(std::string(report.at("fusion").as_string()).rfind("djay Pro names Rhythim Is Rhythim — Strings of Life, not heard", 0), 0u)
        << report.at("fusion");
    EXPECT_EQ(server.on_loop([&] { return corvane::core::record_text(server.app().state().track(), "artist"); }), "ID");

    // The file goes away: a status line, nothing else.
    fs::remove(file);
    report = report_when(server, [](const json::value& r) { return source_of(r, "djay").at("phase") == "not_found"; });
    EXPECT_EQ(source_of(report, "djay").at("phase"), "not_found");
  }
  // Started again on the same data folder: still on, at the same place.
  TestServer again(options);
  json::object djay = source_of(again.get("/api/witnesses").json(), "djay");
  EXPECT_EQ(djay.at("enabled"), true);
  EXPECT_EQ(djay.at("own_place"), true);
  EXPECT_EQ(djay.at("place").as_string(), file.string());
}

TEST(WitnessRoutes, ABroadcastOnATakenPortIsAStatusLineAndThePasswordStaysHere) {
  TestServer server;
  // The program's own port is taken for certain.
  auto result = server.post_json("/api/witnesses", json::object{{"name", "broadcast"},
                                                                {"enabled", true},
                                                                {"port", server.port()},
                                                                {"password", "s3cret"}});
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.body.find("s3cret"), std::string::npos);
  json::value report = report_when(server, [](const json::value& r) { return source_of(r, "broadcast").at("phase") == "failed"; });
  json::object broadcast = source_of(report, "broadcast");
  EXPECT_EQ(std::string(broadcast.at("line").as_string()).rfind("cannot listen on 127.0.0.1:" + std::to_string(server.port()), 0), 0u)
      << broadcast.at("line");
  EXPECT_EQ(broadcast.at("password_set"), true);
  // The program itself carries on.
  EXPECT_EQ(server.get("/api/listen").status, 200);
}

}  // namespace
