// corvane-live as a process: the second-instance path and the headless readiness wait,
// each refreshing a fake OBS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "integration/obs/fake_obs_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class Process {
 public:
  Process(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::filesystem::path& err) {
    std::vector<std::string> env;
    // The given settings replace inherited ones: getenv takes the first of a name.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& extra : extra_env) replaced = replaced || extra.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait_for(5s);
    }
  }
  // The exit status, or nothing when the process is still running after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  // An OBS whose one browser source shows the overlay on `port`, and its settings file in HOME.
  std::unique_ptr<FakeObsServer> start_obs(int port) {
    FakeObsScript script;
    script.inputs.push_back(json::object{{"inputKind", "browser_source"}, {"inputName", "Overlay"}});
    script.settings["Overlay"] = {{"url", "http://127.0.0.1:" + std::to_string(port) + "/overlay?v=15"}};
    auto obs = std::make_unique<FakeObsServer>(script);
    auto folder = home_.path() / ".config" / "obs-studio" / "plugin_config" / "obs-websocket";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << json::serialize(
        json::object{{"server_enabled", true}, {"server_port", obs->port()}});
    return obs;
  }
  std::vector<std::string> env(int port) const {
    return {"HOME=" + home_.path().string(), "CORVANE_DATA_DIR=" + (home_.path() / "data").string(),
            "CORVANE_PORT=" + std::to_string(port), "QT_QPA_PLATFORM=offscreen", "BROWSER=true"};
  }
  static std::string program() { return std::string(CORVANE_BINARY_DIR) + "/corvane-live"; }

  TempDir home_;
};

TEST_F(LauncherProcessTest, SecondInstanceRefreshesObsAndEndsWithoutAWindow) {
  TestServer running;  // the first instance, holding the port
  auto obs = start_obs(running.port());
  Process second({program()}, env(running.port()), home_ / "stderr.txt");
  ASSERT_TRUE(second.started());
  // A window would keep it running until Quit.
  EXPECT_EQ(second.wait_for(15s), std::optional<int>(0)) << read_file(home_ / "stderr.txt");
  EXPECT_EQ(obs->requests("SetInputSettings").size(), 1u);
  EXPECT_EQ(read_file(home_ / "stderr.txt").find("Could not start the server"), std::string::npos);
}

TEST_F(LauncherProcessTest, HeadlessRefreshesObsOnceTheServerAnswers) {
  int port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto obs = start_obs(port);
  Process headless({program(), "--headless"}, env(port), home_ / "stderr.txt");
  ASSERT_TRUE(headless.started());
  const std::string device =
#if defined(__APPLE__)
      "Mac";
#else
      "PC";
#endif
  const std::string ready = "Running on this " + device + " \u00b7 OBS overlay refreshed";
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (read_file(home_ / "stderr.txt").find(ready) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::string log = read_file(home_ / "stderr.txt");
  EXPECT_NE(log.find(ready), std::string::npos) << log;
  EXPECT_NE(log.find("Control page: http://127.0.0.1:" + std::to_string(port) + "/?v=25"), std::string::npos) << log;
  auto url = std::string(obs->settings_of("Overlay").at("url").as_string());
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/overlay\?v=15&startup=\d{13})"))) << url;
  headless.terminate();
  EXPECT_EQ(headless.wait_for(10s), std::optional<int>(0));
}

// Two programs on one data folder would overwrite each other's saves: the second one says
// so and ends before it serves, on whatever port it was given.
TEST_F(LauncherProcessTest, SecondProgramOnTheSameDataFolderStopsBeforeServing) {
  TestServerOptions options;
  options.data_file = home_.path() / "data" / "track-history.json";
  TestServer running(options);
  int other_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    other_port = probe.local_endpoint().port();
  }
  Process second({program(), "--headless"}, env(other_port), home_ / "stderr.txt");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_for(15s), std::optional<int>(1)) << read_file(home_ / "stderr.txt");
  std::string log = read_file(home_ / "stderr.txt");
  EXPECT_NE(log.find("ERROR Another Corvane ZERA is already using the data folder " +
                     (home_.path() / "data").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Control page:"), std::string::npos) << log;
  EXPECT_EQ(running.get("/api/state").status, 200);
}

}  // namespace
}  // namespace corvane::testing
