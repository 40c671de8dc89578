// The OBS refresh against a scripted obs-websocket server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "integration/obs/fake_obs_server.hpp"
#include "net/http_types.hpp"
#include "obs/obs_refresh.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

json::object browser_input(const std::string& name) {
  return {{"inputKind", "browser_source"}, {"inputName", name}, {"unversionedInputKind", "browser_source"}};
}

class ObsRefreshTest : public ::testing::Test {
 protected:
  void write_settings(const json::value& settings) {
    std::ofstream(dir_ / "config.json") << json::serialize(settings);
  }
  void write_settings_for(const FakeObsServer& obs, const json::value& password = nullptr) {
    write_settings(json::object{{"server_enabled", true}, {"server_port", obs.port()}, {"server_password", password}});
  }
  obs::ObsRefreshSettings settings() const {
    obs::ObsRefreshSettings s;
    s.overlay_port = 8765;
    s.settings_file = dir_ / "config.json";
    s.receive_limit = 200ms;
    s.connect_limit = 2s;
    return s;
  }
  int refresh() {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, obs::refresh_obs_browser_sources(settings()), boost::asio::use_future);
    io.run();
    return result.get();
  }

  TempDir dir_;
};

TEST_F(ObsRefreshTest, RewritesEveryBrowserSourceShowingTheLocalOverlay) {
  FakeObsScript script;
  std::ifstream in(std::string(CORVANE_TEST_DATA) + "/obs/get-input-list.json");
  std::stringstream text;
  text << in.rdbuf();
  // Browser sources by inputKind ("Now Playing Overlay") and by unversionedInputKind only ("Chat Box").
  script.inputs = json::parse(text.str()).at("d").at("responseData").at("inputs").as_array();
  script.settings["Now Playing Overlay"] = {{"url", "http://127.0.0.1:8765/overlay?v=15"}, {"width", 1920}};
  script.settings["Chat Box"] = {{"url", "http://localhost:8765/overlay"}};
  script.settings["Logo"] = {{"url", "http://127.0.0.1:8765/overlay"}};  // not a browser source
  const std::pair<const char*, const char*> left_alone[] = {
      {"LAN", "http://192.168.1.20:8765/overlay?v=15"}, {"No port", "http://127.0.0.1/overlay"},
      {"Other port", "http://127.0.0.1:8766/overlay"},  {"Slash", "http://127.0.0.1:8765/overlay/"},
      {"Root", "http://127.0.0.1:8765/"},               {"Local file", nullptr},
  };
  for (const auto& [name, url] : left_alone) {
    script.inputs.push_back(browser_input(name));
    script.settings[name] = url ? json::object{{"url", url}} : json::object{{"is_local_file", true}};
  }
  script.inputs.push_back(browser_input("Unknown to OBS"));  // GetInputSettings fails
  FakeObsServer obs(script);
  write_settings_for(obs);

  EXPECT_EQ(refresh(), 2);

  auto received = obs.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(json::serialize(received.front()), R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}})");
  auto lists = obs.requests("GetInputList");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].at("requestData"), json::object{});
  EXPECT_EQ(obs.requests("GetInputSettings").size(), 9u);

  auto sets = obs.requests("SetInputSettings");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].at("requestData").at("inputName"), "Now Playing Overlay");
  EXPECT_EQ(sets[1].at("requestData").at("inputName"), "Chat Box");
  for (const auto& set : sets) {
    EXPECT_EQ(set.at("requestData").at("inputSettings").as_object().size(), 1u);
    EXPECT_EQ(set.at("requestData").at("overlay"), true);
    EXPECT_TRUE(std::regex_match(std::string(set.at("requestId").as_string()),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  }
  EXPECT_NE(sets[0].at("requestId"), sets[1].at("requestId"));
  auto overlay = obs.settings_of("Now Playing Overlay");
  EXPECT_TRUE(std::regex_match(std::string(overlay.at("url").as_string()),
                               std::regex(R"(http://127\.0\.0\.1:8765/overlay\?v=15&startup=\d{13})")));
  EXPECT_EQ(overlay.at("width"), 1920);
  EXPECT_TRUE(std::regex_match(std::string(obs.settings_of("Chat Box").at("url").as_string()),
                               std::regex(R"(http://localhost:8765/overlay\?startup=\d{13})")));
  EXPECT_EQ(obs.settings_of("LAN").at("url"), "http://192.168.1.20:8765/overlay?v=15");
}

TEST_F(ObsRefreshTest, AuthenticatesWithThePassword) {
  FakeObsScript script;
  script.password = "87R1ROuQjI9POCBU";
  script.inputs.push_back(browser_input("Overlay"));
  script.settings["Overlay"] = {{"url", "http://127.0.0.1:8765/overlay?v=15"}};
  script.fail_set = true;  // still counts as refreshed
  FakeObsServer obs(script);
  // The port as numeric text is accepted too.
  write_settings(json::object{{"server_enabled", true},
                              {"server_port", std::to_string(obs.port())},
                              {"server_password", "87R1ROuQjI9POCBU"}});

  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(obs.received().front().at("d").at("authentication"), "rR+EXPAIEzlZycQblh96v9jKHRNSX1N5EaOyDbNDvK8=");
}

TEST_F(ObsRefreshTest, RejectedPasswordFails) {
  FakeObsScript script;
  script.password = "87R1ROuQjI9POCBU";
  FakeObsServer obs(script);
  write_settings_for(obs, "wrong");
  EXPECT_THROW(refresh(), net::NetworkError);
  EXPECT_TRUE(obs.requests("GetInputList").empty());
}

TEST_F(ObsRefreshTest, UnconfirmedIdentificationGivesZero) {
  FakeObsScript script;
  script.confirm_identify = false;
  FakeObsServer obs(script);
  write_settings_for(obs);
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(obs.received().size(), 1u);  // the Identify, and no request after it
}

TEST_F(ObsRefreshTest, SilentServerFailsAfterTheReceiveLimit) {
  FakeObsScript script;
  script.silent = true;
  FakeObsServer obs(script);
  write_settings_for(obs);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(refresh(), net::TimeoutError);
  EXPECT_GE(std::chrono::steady_clock::now() - started, settings().receive_limit);
}

TEST_F(ObsRefreshTest, UnreachableOrUnusableServerFails) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = closed.local_endpoint().port();
  closed.close();
  write_settings(json::object{{"server_enabled", true}, {"server_port", port}});
  EXPECT_THROW(refresh(), net::NetworkError);

  write_settings(json::object{{"server_enabled", true}, {"server_port", "four"}});
  EXPECT_THROW(refresh(), obs::ObsError);
}

TEST_F(ObsRefreshTest, NothingHappensWithoutAnEnabledServer) {
  FakeObsServer obs(FakeObsScript{});
  EXPECT_EQ(refresh(), 0);  // no settings file
  const std::string port = std::to_string(obs.port());
  const std::string texts[] = {
      "not json",
      "[1, 2]",
      R"({"server_port": )" + port + "}",
      R"({"server_enabled": false, "server_port": )" + port + "}",
      R"({"server_enabled": "true", "server_port": )" + port + "}",
  };
  for (const auto& text : texts) {
    std::ofstream(dir_ / "config.json") << text;
    EXPECT_EQ(refresh(), 0) << text;
  }
  EXPECT_EQ(obs.connections(), 0);
}

}  // namespace
}  // namespace corvane::testing
