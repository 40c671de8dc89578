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
#include "util/log.hpp"

namespace corvane::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs the browser-source refresh end to end over loopback and through real settings files. A test
// scripts a fake OBS, writes a config.json or global.ini that names its port into a temporary
// folder, runs the refresh coroutine to its end, and compares the returned count or the exception
// with what the fake recorded. The fake has to exist before the settings are written, because its
// port is known only then. Where no connection should succeed, the settings name a closed port or
// one that is no number.
json::object browser_input(const std::string& name) {
  return {{"inputKind", "browser_source"}, {"inputName", name}, {"unversionedInputKind", "browser_source"}};
}

class ObsRefreshTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // refresh can read it. Opening it also truncates, so a second call in one test replaces the
  // earlier settings.
  void write_settings(const json::value& settings) {
    std::ofstream(dir_ / "config.json") << json::serialize(settings);
  }
  // Without a password argument the file holds "server_password": null, which suits a script whose
  // Hello asks for no authentication.
  void write_settings_for(const FakeObsServer& obs, const json::value& password = nullptr) {
    write_settings(json::object{{"server_enabled", true}, {"server_port", obs.port()}, {"server_password", password}});
  }
  // Both settings paths are filled in for every test; which of the two files exists depends on
  // what the test wrote. Port 8765 is the one a source's URL must carry to be refreshed.
  obs::ObsRefreshSettings settings() const {
    obs::ObsRefreshSettings s;
    s.overlay_port = 8765;
    s.settings_file = dir_ / "config.json";
    s.global_settings_file = dir_ / "global.ini";
    // The silent-server test waits this long in full and uses the same value as its lower bound.
    s.receive_limit = 200ms;
    s.connect_limit = 2s;
    return s;
  }
  // co_spawn only queues the coroutine, so io.run() must come before result.get(): this thread is
  // the only one driving it, and get() would otherwise block forever. get() returns the number of
  // refreshed sources or rethrows what the coroutine threw, which is what the EXPECT_THROW checks
  // rely on.
  int refresh() {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, obs::refresh_obs_browser_sources(settings()), boost::asio::use_future);
    io.run();
    return result.get();
  }

  // GoogleTest builds a new fixture object for each test, so no settings file is left over from
  // another one.
  TempDir dir_;
};

// Covers the whole conversation: which inputs are asked about, which are changed, and exactly what
// each change contains.
TEST_F(ObsRefreshTest, RewritesEveryBrowserSourceShowingTheLocalOverlay) {
  FakeObsScript script;
  std::ifstream in(std::string(CORVANE_TEST_DATA) + "/obs/get-input-list.json");
  std::stringstream text;
  text << in.rdbuf();
  // Browser sources by inputKind ("Now Playing Overlay") and by unversionedInputKind only ("Chat Box").
  script.inputs = json::parse(text.str()).at("d").at("responseData").at("inputs").as_array();
  // The width is there to show that changing the URL keeps a source's other settings; it is
  // checked again after the refresh.
  script.settings["Now Playing Overlay"] = {{"url", "http://127.0.0.1:8765/overlay?v=15"}, {"width", 1920}};
  script.settings["Chat Box"] = {{"url", "http://localhost:8765/overlay"}};
  // Its URL does match the overlay, so only its input kind can keep it out of the counts below.
  script.settings["Logo"] = {{"url", "http://127.0.0.1:8765/overlay"}};  // not a browser source
  // Each URL misses the overlay address in one respect: another host, no port, port 8766, a
  // trailing slash, or only the root path. The null entry stands for a source that has no URL at
  // all.
  const std::pair<const char*, const char*> left_alone[] = {
      {"LAN", "http://192.168.1.20:8765/overlay?v=15"}, {"No port", "http://127.0.0.1/overlay"},
      {"Other port", "http://127.0.0.1:8766/overlay"},  {"Slash", "http://127.0.0.1:8765/overlay/"},
      {"Root", "http://127.0.0.1:8765/"},               {"Local file", nullptr},
  };
  for (const auto& [name, url] : left_alone) {
    script.inputs.push_back(browser_input(name));
    script.settings[name] = url ? json::object{{"url", url}} : json::object{{"is_local_file", true}};
  }
  // It is listed but has no settings entry. The failed answer must not end the refresh with an
  // exception: the result is still 2.
  script.inputs.push_back(browser_input("Unknown to OBS"));  // GetInputSettings fails
  // The server takes its script by value, so the client's changes are seen through settings_of and
  // not in this local script.
  FakeObsServer obs(script);
  write_settings_for(obs);

  EXPECT_EQ(refresh(), 2);

  auto received = obs.received();
  ASSERT_FALSE(received.empty());
  // Comparing the serialized text also fixes the key order and shows that no authentication member
  // is sent when the Hello does not ask for one.
  EXPECT_EQ(json::serialize(received.front()), R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}})");
  auto lists = obs.requests("GetInputList");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].at("requestData"), json::object{});
  // Nine is the two overlay sources, the six left alone and the unknown one; "Logo" is not asked
  // about.
  EXPECT_EQ(obs.requests("GetInputSettings").size(), 9u);

  auto sets = obs.requests("SetInputSettings");
  // An assertion that stops the test, because the next lines index both elements.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].at("requestData").at("inputName"), "Now Playing Overlay");
  EXPECT_EQ(sets[1].at("requestData").at("inputName"), "Chat Box");
  for (const auto& set : sets) {
    // Only the URL is sent. With "overlay" true OBS lays it over the existing settings instead of
    // replacing them, so the width survives.
    EXPECT_EQ(set.at("requestData").at("inputSettings").as_object().size(), 1u);
    EXPECT_EQ(set.at("requestData").at("overlay"), true);
    // The pattern is a lowercase random UUID: the 4 is the version digit and one of 8, 9, a or b
    // opens the variant group.
    EXPECT_TRUE(std::regex_match(std::string(set.at("requestId").as_string()),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  }
  EXPECT_NE(sets[0].at("requestId"), sets[1].at("requestId"));
  auto overlay = obs.settings_of("Now Playing Overlay");
  // The address already has a query, so the startup parameter is joined with "&"; "Chat Box" has
  // none and gets "?" instead.
  EXPECT_TRUE(std::regex_match(std::string(overlay.at("url").as_string()),
                               std::regex(R"(http://127\.0\.0\.1:8765/overlay\?v=15&startup=\d{13})")));
  EXPECT_EQ(overlay.at("width"), 1920);
  EXPECT_TRUE(std::regex_match(std::string(obs.settings_of("Chat Box").at("url").as_string()),
                               std::regex(R"(http://localhost:8765/overlay\?startup=\d{13})")));
  EXPECT_EQ(obs.settings_of("LAN").at("url"), "http://192.168.1.20:8765/overlay?v=15");
}

TEST_F(ObsRefreshTest, AuthenticatesWithThePassword) {
  FakeObsScript script;
  script.password = "87H1NNnZsQ8QNFYL";
  script.inputs.push_back(browser_input("Overlay"));
  script.settings["Overlay"] = {{"url", "http://127.0.0.1:8765/overlay?v=15"}};
  script.fail_set = true;  // still counts as refreshed
  FakeObsServer obs(script);
  // The port as numeric text is accepted too.
  write_settings(json::object{{"server_enabled", true},
                              {"server_port", std::to_string(obs.port())},
                              {"server_password", "87H1NNnZsQ8QNFYL"}});

  EXPECT_EQ(refresh(), 1);
  // The expected answer is derived from the password and the default salt and challenge in
  // FakeObsScript, so changing any of them invalidates this text.
  EXPECT_EQ(obs.received().front().at("d").at("authentication"), "rR+EXPAIEzlZycQblh96v9jKHRNSX1N5EaOyDbNDvK8=");
}

// A refused login must surface as an exception, and the client may not send requests before it has
// been identified.
TEST_F(ObsRefreshTest, RejectedPasswordFails) {
  FakeObsScript script;
  script.password = "87H1NNnZsQ8QNFYL";
  FakeObsServer obs(script);
  write_settings_for(obs, "wrong");
  EXPECT_THROW(refresh(), net::NetworkError);
  EXPECT_TRUE(obs.requests("GetInputList").empty());
}

// Unlike a rejected password, an unexpected message in place of Identified is no exception: the
// refresh just reports zero sources.
TEST_F(ObsRefreshTest, UnconfirmedIdentificationGivesZero) {
  FakeObsScript script;
  script.confirm_identify = false;
  FakeObsServer obs(script);
  write_settings_for(obs);
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(obs.received().size(), 1u);  // the Identify, and no request after it
}

// The WebSocket opens but no Hello follows, so it is the receive limit that has to end the wait.
// The clock starts before connecting, so the elapsed time can't be shorter than that limit.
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
  // Port 0 lets the system pick a free port. Its number is read while the acceptor is open, and
  // closing it leaves a port where nobody listens.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = closed.local_endpoint().port();
  closed.close();
  write_settings(json::object{{"server_enabled", true}, {"server_port", port}});
  EXPECT_THROW(refresh(), net::NetworkError);

  // A port that can't be read is a settings error, hence ObsError here and not the NetworkError of
  // a failed connection.
  write_settings(json::object{{"server_enabled", true}, {"server_port", "four"}});
  EXPECT_THROW(refresh(), obs::ObsError);
}

TEST_F(ObsRefreshTest, NothingHappensWithoutAnEnabledServer) {
  // The server really listens, so an attempt to connect by mistake would be counted.
  FakeObsServer obs(FakeObsScript{});
  EXPECT_EQ(refresh(), 0);  // no settings file
  const std::string port = std::to_string(obs.port());
  // Only a JSON boolean true switches the refresh on: a missing key, false and the text "true" all
  // leave it off, although the port may be given as text.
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

// OBS 30 and later keep the server settings in config.json, OBS 28 and 29 in global.ini.
// "{port}" in a file stands for the fake OBS's port, "{closed}" for a port nobody answers.
TEST_F(ObsRefreshTest, FindsTheServerSettingsWhereTheOBSVersionKeepsThem) {
  const std::string password = "87H1NNnZsQ8QNFYL";
  const std::string json_path = (dir_ / "config.json").string(), ini_path = (dir_ / "global.ini").string();
  const std::string json_on =
      R"({"server_enabled": true, "server_port": {port}, "server_password": ")" + password + R"("})";
  const std::string ini_on =
      "[General]\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort={port}\n"
      "AlertsEnabled=false\nAuthRequired=true\nServerPassword=" + password + "\n";
  // An absent optional means that file does not exist. refreshed is also the expected number of
  // connections and of SetInputSettings requests.
  struct Case {
    const char* what;
    std::optional<std::string> json, ini;
    int refreshed;
    std::string skipped;  // the one log line when nothing is refreshed
  } cases[] = {
      {"config.json only", json_on, std::nullopt, 1, ""},
      {"global.ini only", std::nullopt, ini_on, 1, ""},
      {"both: config.json wins over a stale global.ini", json_on,
       "[OBSWebSocket]\nServerEnabled=true\nServerPort={closed}\nServerPassword=old\n", 1, ""},
      {"both: config.json says off", R"({"server_enabled": false, "server_port": {port}})", ini_on, 0,
       "OBS overlay refresh skipped: the obs-websocket server is off in " + json_path},
      {"neither", std::nullopt, std::nullopt, 0,
       "OBS overlay refresh skipped: no obs-websocket settings in " + json_path + " or " + ini_path},
      {"global.ini says off", std::nullopt, "[OBSWebSocket]\nServerEnabled=false\nServerPort={port}\n", 0,
       "OBS overlay refresh skipped: the obs-websocket server is off in " + ini_path},
      {"port written as text in config.json",
       R"({"server_enabled": true, "server_port": "{port}", "server_password": ")" + password + R"("})",
       std::nullopt, 1, ""},
      {"port written with blanks in global.ini", std::nullopt,
       "[OBSWebSocket]\nServerEnabled=true\nServerPort= {port} \nServerPassword=" + password + "\n", 1, ""},
  };
  for (const auto& c : cases) {
    FakeObsScript script;
    script.password = password;
    script.inputs.push_back(browser_input("Overlay"));
    script.settings["Overlay"] = {{"url", "http://127.0.0.1:8765/overlay?v=15"}};
    FakeObsServer obs(script);
    boost::asio::io_context io;
    // The fake OBS already holds its own port at this point, so the system can't hand out the same
    // number as the closed one.
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = closed.local_endpoint().port();
    closed.close();
    auto write = [&](const char* name, const std::optional<std::string>& text) {
      // All cases share one folder, so the previous case's file must go first; otherwise "absent"
      // would still find it. Removing a file that isn't there is no error.
      std::filesystem::remove(dir_ / name);
      if (!text) return;
      std::string filled = std::regex_replace(*text, std::regex("\\{port\\}"), std::to_string(obs.port()));
      std::ofstream(dir_ / name) << std::regex_replace(filled, std::regex("\\{closed\\}"), std::to_string(closed_port));
    };
    write("config.json", c.json);
    write("global.ini", c.ini);
    // Earlier cases leave their own skip lines in this log, which would break the count of exactly
    // one.
    util::memory_logs().clear();

    EXPECT_EQ(refresh(), c.refreshed) << c.what;

    EXPECT_EQ(obs.connections(), c.refreshed) << c.what << ": no connection without a usable, enabled server";
    EXPECT_EQ(obs.requests("SetInputSettings").size(), static_cast<std::size_t>(c.refreshed)) << c.what;
    std::vector<std::string> skipped;
    for (const auto& entry : util::memory_logs().entries()) {
      // The password may not appear in any log entry, whether the refresh ran or was skipped.
      EXPECT_EQ(entry.find(password), std::string::npos) << c.what;
      if (entry.find("OBS overlay refresh skipped") != std::string::npos) skipped.push_back(entry);
    }
    if (c.skipped.empty()) {
      EXPECT_TRUE(skipped.empty()) << c.what;
    } else {
      ASSERT_EQ(skipped.size(), 1u) << c.what;
      // Only the end of the entry is compared, so whatever stands before the level is left open
      // while the INFO level and the full text are fixed.
      EXPECT_TRUE(skipped[0].ends_with(" INFO " + c.skipped)) << c.what << ": " << skipped[0];
    }
  }
}

TEST_F(ObsRefreshTest, GlobalIniPasswordThatOBSRejectsFailsWithoutShowingIt) {
  FakeObsScript script;
  script.password = "87H1NNnZsQ8QNFYL";
  script.inputs.push_back(browser_input("Overlay"));
  script.settings["Overlay"] = {{"url", "http://127.0.0.1:8765/overlay?v=15"}};
  FakeObsServer obs(script);
  const std::string wrong = "WrongPassw0rd-7731";
  std::ofstream(dir_ / "global.ini") << "[OBSWebSocket]\nServerEnabled=true\nServerPort=" << obs.port()
                                     << "\nAuthRequired=true\nServerPassword=" << wrong << "\n";
  // The message itself has to be inspected, which EXPECT_THROW does not allow.
  try {
    refresh();
    ADD_FAILURE() << "a rejected password must fail";
  } catch (const net::NetworkError& e) {
    EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos);
  }
  EXPECT_TRUE(obs.requests("GetInputList").empty());
  EXPECT_EQ(obs.settings_of("Overlay").at("url"), "http://127.0.0.1:8765/overlay?v=15");
}

// With no config.json in the folder, global.ini is the file that gets read, and its bad port fails
// the same way as one in config.json.
TEST_F(ObsRefreshTest, GlobalIniPortThatIsNotANumberFails) {
  std::ofstream(dir_ / "global.ini") << "[OBSWebSocket]\nServerEnabled=true\nServerPort=four\n";
  EXPECT_THROW(refresh(), obs::ObsError);
}

}  // namespace
}  // namespace corvane::testing
