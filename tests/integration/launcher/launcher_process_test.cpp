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
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "integration/obs/fake_obs_server.hpp"
#include "integration/twitch/fake_chat_server.hpp"
#include "support/app_state_access.hpp"
#include "support/http_call.hpp"
#include "launcher/readiness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/version.hpp"

// Runs the launcher program as a child process and judges it by its exit status, standard error,
// HTTP answers and files. Process starts and reaps the child, while the fixture provides a
// temporary home folder, a fake OBS with its settings file and the child's environment. A typical
// test picks a port, prepares the fakes for it, starts the child, polls with a deadline until it
// is ready, then sends SIGTERM and checks how it ended. The ServerIsRunning tests start no child:
// they call the launcher's probe directly against fake and real servers.
extern char** environ;

namespace corvane::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One child process, held for the length of a test. A positive pid_ means that the start worked.
// exited_ means that wait_for has reaped the child; from then on the system may reuse the number,
// so the destructor must not signal it.
class Process {
 public:
  // The first argument is also the path to run. posix_spawn does not search PATH, so it has to be
  // a full path, as program() gives. Arguments are taken by value because argv needs writable
  // pointers.
  Process(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::filesystem::path& err) {
    std::vector<std::string> env;
    // The given settings replace inherited ones: getenv takes the first of a name.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // The name keeps its equals sign, so HOME= does not match HOMEBREW=. An entry without the
      // sign gives npos + 1, which wraps to 0; the empty name then matches the first given setting
      // and the entry is left out.
      auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& extra : extra_env) replaced = replaced || extra.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // These arrays borrow the text of args and env, so neither vector may change until posix_spawn
    // has returned. The closing null pointers mark the ends, as the call requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 is redirected in the child, not in the test. The file is emptied at each start,
    // so a log holds the output of one child, and mode 0600 limits it to the owner.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns an error number and may leave the pid unspecified when it fails. Setting
    // -1 makes started() false and keeps the destructor from signalling an unrelated process.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Covers a test that ends early through an ASSERT. SIGKILL cannot be caught, and the wait after
  // it reaps the child so that no zombie is left behind.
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
      // WNOHANG makes this return 0 while the child still runs. A child can be reaped once: after
      // a status has been returned, a second wait_for would get an error here, poll until its
      // limit and return nothing.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A child ended by a signal gives 128 plus its number, as shells do: 143 for SIGTERM,
        // which is 15. That keeps such an end apart from a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Sends the request and returns at once; call wait_for afterwards to learn whether and how the
  // child ended.
  void terminate() { ::kill(pid_, SIGTERM); }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A file that does not exist yet gives an empty string, which lets the polling loops read the log
// before the child has created it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the tests a home folder of their own, so that the child reads its OBS settings and keeps
// its data there instead of in the real home. start_obs and env must be given the same port, or
// the overlay address would not belong to the child's server.
class LauncherProcessTest : public ::testing::Test {
 protected:
  // An OBS whose one browser source shows the overlay on `port`, and its settings file in HOME.
  std::unique_ptr<FakeObsServer> start_obs(int port) {
    // The script is complete before the fake starts. The ?v=15 in the address lets a test see
    // whether existing parameters survive a refresh.
    FakeObsScript script;
    script.inputs.push_back(json::object{{"inputKind", "browser_source"}, {"inputName", "Overlay"}});
    script.settings["Overlay"] = {{"url", "http://127.0.0.1:" + std::to_string(port) + "/overlay?v=15"}};
    auto obs = std::make_unique<FakeObsServer>(script);
    auto folder = home_.path() / ".config" / "obs-studio" / "plugin_config" / "obs-websocket";
    std::filesystem::create_directories(folder);
    // The settings name the fake's port, so they are written after it has started. The temporary
    // stream closes at the end of the statement, which puts the file on disk before a child can
    // read it.
    std::ofstream(folder / "config.json") << json::serialize(
        json::object{{"server_enabled", true}, {"server_port", obs->port()}});
    return obs;
  }
  // The offscreen platform lets Qt run without a display, and BROWSER names the true command,
  // which exits successfully without opening a page. Process lets these settings take the place of
  // inherited ones.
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
  // One matching source means exactly one update; a count of two would mean that the overlay was
  // refreshed twice.
  EXPECT_EQ(obs->requests("SetInputSettings").size(), 1u);
  // The second instance has to notice the running one before it tries to take the port; this
  // message would show that it had tried and failed.
  EXPECT_EQ(read_file(home_ / "stderr.txt").find("Could not start the server"), std::string::npos);
}

TEST_F(LauncherProcessTest, HeadlessRefreshesObsOnceTheServerAnswers) {
  int port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The block then closes the acceptor, because the
    // child could not listen on the port while the test held it.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  // Comes before the child starts, because the child looks for the OBS settings file and the
  // overlay source when it refreshes.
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
  // The log is the sign of readiness here. After 15 seconds the loop gives up and the checks below
  // fail with the log in the message.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (read_file(home_ / "stderr.txt").find(ready) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::string log = read_file(home_ / "stderr.txt");
  EXPECT_NE(log.find(ready), std::string::npos) << log;
  EXPECT_NE(log.find("Control page: http://127.0.0.1:" + std::to_string(port) + "/?v=25"), std::string::npos) << log;
  auto url = std::string(obs->settings_of("Overlay").at("url").as_string());
  // The old address must be kept and extended: v=15 stays, and a startup parameter with 13 digits
  // follows it.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/overlay\?v=15&startup=\d{13})"))) << url;
  headless.terminate();
  // SIGTERM has to lead to an orderly end with status 0; a child simply ended by the signal would
  // give 143.
  EXPECT_EQ(headless.wait_for(10s), std::optional<int>(0));
}

// A data folder that cannot be created (here its parent is a file) must not stop the
// program: it serves with saving off and says so, and saves once the folder can be made.
TEST_F(LauncherProcessTest, DataFolderThatCannotBeCreatedLeavesTheProgramServingWithSavingOff) {
  int port = 0;
  {
    // The child needs a port that is known in advance. The acceptor finds a free one and releases
    // it at the end of the block.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  // A regular file in the parent's place makes creating the folder fail for any user, root
  // included, which removing write permission would not.
  const auto blocker = home_.path() / "blocker";
  std::ofstream(blocker) << "a file where a folder should go";
  auto settings = env(port);
  // env() has already set the data folder. With two entries of one name getenv would find the
  // first, so the old one has to go before the new one is added.
  std::erase_if(settings, [](const std::string& entry) { return entry.starts_with("CORVANE_DATA_DIR="); });
  settings.push_back("CORVANE_DATA_DIR=" + (blocker / "data").string());
  Process headless({program(), "--headless"}, settings, home_ / "stderr.txt");
  ASSERT_TRUE(headless.started());
  // While the child is starting, a call throws because nothing is listening yet. Turning that into
  // an empty result lets the loop below simply try again.
  auto get = [&](const std::string& path) -> std::optional<HttpResult> {
    try {
      return http_call(static_cast<unsigned short>(port), "GET", path);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!get("/api/state") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // The loop discards its answers, so the state is asked for once more. The ASSERT has to come
  // before the result is dereferenced.
  auto state = get("/api/state");
  ASSERT_TRUE(state) << read_file(home_ / "stderr.txt");
  EXPECT_EQ(state->json().at("status").as_string(), core::FOLDER_OFF_STATUS);
  auto diagnostics = get("/api/diagnostics")->json();
  EXPECT_EQ(diagnostics.at("status").as_string(), core::FOLDER_OFF_STATUS);
  EXPECT_NE(json::serialize(diagnostics.at("logs")).find("The data folder cannot be used"), std::string::npos);

  // Completing the onboarding changes something that must be saved. The request still succeeds
  // with saving off, and the failed save appears as a warning in the log.
  EXPECT_EQ(http_call(static_cast<unsigned short>(port), "POST", "/api/onboarding/complete").status, 200);
  EXPECT_NE(read_file(home_ / "stderr.txt").find("WARNING Could not save track history: "), std::string::npos);

  // With the file gone the folder can be made. The same request then has to create it, save and
  // clear the status, without a restart of the child.
  std::filesystem::remove(blocker);
  auto answer = http_call(static_cast<unsigned short>(port), "POST", "/api/onboarding/complete");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.json().at("status").as_string(), core::FOLDER_OFF_STATUS);
  EXPECT_EQ(json::parse(read_file(blocker / "data" / "track-history.json")).at("onboarding_complete"), true);
  headless.terminate();
  EXPECT_EQ(headless.wait_for(10s), std::optional<int>(0));
  // Read after the child has ended, so that messages written while it shut down are checked as
  // well.
  std::string log = read_file(home_ / "stderr.txt");
  EXPECT_EQ(log.find("Could not start"), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not load saved track history"), std::string::npos) << "no folder is no damaged file: " << log;
}

// Every file below `folder`, as (path, bytes).
std::vector<std::pair<std::filesystem::path, std::string>> files_below(const std::filesystem::path& folder) {
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  // The order of the files is unspecified, and a folder that does not exist makes the iterator
  // throw.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.emplace_back(entry.path(), read_file(entry.path()));
  }
  return out;
}

// Takes one child through the Twitch, Discogs and OBS flows with known secrets, keeps the answers
// it gives, and then searches those, the log and the files. Because a search that finds nothing
// would also pass if a flow had not run, the test first proves that the secrets were in use.
TEST_F(LauncherProcessTest, NoSecretReachesALogAnAnswerOrAnyOtherFile) {
  // Known values for every secret the three flows handle. The Discogs request token is no
  // secret: it travels in the authorization address the DJ's browser opens.
  const std::vector<std::string> secrets{"tw-device-3Jm8q", "tw-access-7Qx2w", "tw-refresh-9Lk4e",
                                         "tw-access2-5Rt1r", "tw-refresh2-8Wq6t", "dg-verifier-6Np3y",
                                         "dg-session-2Vb7u", "obs-pass-1Zc9i"};
  // The same id goes to the child through its environment and comes back from the validate route,
  // so the tokens appear to belong to this program.
  const std::string client_id = "x4k9c2m7q1w8e5r3t6y0u2i9o4p7a1";
  const std::string validated = R"({"client_id":")" + client_id + R"(","login":"nightowlbot","scopes":["chat:edit","chat:read"]})";

  fakes::FakeHttpServer identity;
  identity.on("POST", "/oauth2/device",
              fakes::json_answer(R"({"device_code":"tw-device-3Jm8q","user_code":"KQWMPTZR",)"
                                 R"("verification_uri":"https://t/activate","interval":0})"));
  // Answers by what the body holds: the device code yields the first pair of tokens, the first
  // refresh token yields the second pair, and anything else is refused. The second pair can
  // therefore be reached just by a renewal.
  identity.on("POST", "/oauth2/token", [](const fakes::RecordedRequest& request) {
    if (request.body.find("refresh_token=tw-refresh-9Lk4e") != std::string::npos) {
      return fakes::json_answer(R"({"access_token":"tw-access2-5Rt1r","refresh_token":"tw-refresh2-8Wq6t"})");
    }
    if (request.body.find("device_code=tw-device-3Jm8q") != std::string::npos) {
      return fakes::json_answer(R"({"access_token":"tw-access-7Qx2w","refresh_token":"tw-refresh-9Lk4e"})");
    }
    return fakes::json_answer(R"({"status":400,"message":"Invalid refresh token"})", 400);
  });
  // Both access tokens are accepted here, so the first one looks valid until the chat refuses it.
  // That refusal is what sets off the renewal.
  identity.on("GET", "/oauth2/validate", [validated](const fakes::RecordedRequest& request) {
    std::string auth = request.header("Authorization");
    if (auth == "OAuth tw-access-7Qx2w" || auth == "OAuth tw-access2-5Rt1r") return fakes::json_answer(validated);
    return fakes::json_answer(R"({"status":401,"message":"invalid access token"})", 401);
  });
  // The picture's address points back at this same fake, so the download stays on the machine.
  identity.on("GET", "/helix/users", fakes::json_answer(R"({"data":[{"profile_image_url":")" + identity.url() + R"(/pic.png"}]})"));
  fakes::ScriptedResponse picture;
  picture.content_type = "image/png";
  // Begins like a PNG file, followed by 64 zero bytes: it carries the right signature but is not a
  // picture that could be drawn.
  picture.body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  identity.on("GET", "/pic.png", picture);
  // The first connection refuses the login: the client renews its tokens and comes back.
  const std::string welcome = ":tmi.twitch.tv 001 nightowlbot :Welcome, GLHF!\r\n";
  // The sessions are listed in order: a refused login, then a welcome followed by !id from a
  // viewer without badges or moderator rights.
  FakeChatServer chat({ChatSession{ChatSession::Kind::play, {":tmi.twitch.tv NOTICE * :Login authentication failed\r\n"}, true},
                       ChatSession{ChatSession::Kind::play,
                                   {welcome + "@badges=;mod=0 :viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #djnightowl :!id\r\n"},
                                   false}});

  fakes::FakeHttpServer service;
  service.on("POST", "/v1/discogs/oauth/start",
             fakes::json_answer(R"({"auth_url":"https://web.test/oauth/authorize?oauth_token=dg-request-4Hs2o"})"));
  service.on("POST", "/v1/discogs/oauth/exchange", fakes::json_answer(R"({"session":"dg-session-2Vb7u","username":"crate_digger"})"));
  service.on("GET", "/v1/discogs/collection", fakes::json_answer(R"({"username":"crate_digger","releases":[]})"));
  service.on("POST", "/v1/discogs/disconnect", fakes::json_answer("{}"));
  fakes::FakeHttpServer discogs_api;
  discogs_api.on("GET", "/database/search", fakes::json_answer(R"({"results":[{"id":5,"title":"Found"}]})"));

  int port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  FakeObsScript obs_script;
  // The fake asks for this password and the settings file below holds the same one, so the child
  // can refresh the overlay just by reading and using it.
  obs_script.password = "obs-pass-1Zc9i";
  obs_script.inputs.push_back(json::object{{"inputKind", "browser_source"}, {"inputName", "Overlay"}});
  obs_script.settings["Overlay"] = {{"url", "http://127.0.0.1:" + std::to_string(port) + "/overlay?v=15"}};
  FakeObsServer obs(obs_script);
  auto obs_folder = home_.path() / ".config" / "obs-studio" / "plugin_config" / "obs-websocket";
  std::filesystem::create_directories(obs_folder);
  std::ofstream(obs_folder / "config.json") << json::serialize(json::object{
      {"server_enabled", true}, {"server_port", obs.port()}, {"auth_required", true}, {"server_password", "obs-pass-1Zc9i"}});
  auto data = home_.path() / "data";
  std::filesystem::create_directories(data);
  // Written before the child starts, so that restoring the Twitch sign-in fails and leaves an
  // error in the log, which is checked at the end.
  std::ofstream(data / "twitch-auth.json") << "not json";

  auto settings = env(port);
  // The last entry is a plain literal and needs the explicit std::string: a braced list in a for
  // loop must have elements of one type, and the others are already strings.
  for (std::string extra : {"CORVANE_TWITCH_ID_URL=" + identity.url(), "CORVANE_TWITCH_API_URL=" + identity.url(),
                            "CORVANE_TWITCH_CHAT_URL=" + chat.url(), "CORVANE_TWITCH_CLIENT_ID=" + client_id,
                            "CORVANE_API_BASE=" + service.url(), "CORVANE_DISCOGS_API_URL=" + discogs_api.url(),
                            std::string("CORVANE_DISCOGS_WEB_URL=https://web.test")}) {
    settings.push_back(extra);
  }
  auto stderr_file = home_.path() / "stderr.txt";
  Process live({program(), "--headless"}, settings, stderr_file);
  ASSERT_TRUE(live.started());
  // The condition is tried once more after the loop, so success just before the deadline still
  // counts. A condition must therefore bear being called again after it has come true.
  auto wait_for_text = [&](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return done();
  };
  // Waiting for the refresh makes sure the OBS password has been used before the other flows
  // begin.
  ASSERT_TRUE(wait_for_text([&] { return read_file(stderr_file).find("OBS overlay refreshed") != std::string::npos; }))
      << read_file(stderr_file);

  std::vector<HttpResult> answers;
  // Requests to the child from here on go through this helper, which stores the whole answer for
  // the search at the end. A request sent around it would not be searched.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    CallOptions options;
    if (!body.empty()) options.headers.emplace_back("Content-Type", "application/json");
    answers.push_back(http_call(static_cast<unsigned short>(port), method, target, body, options));
    return answers.back();
  };
  // Uses call(), so the snapshot it reads joins the stored answers too.
  auto twitch_status = [&] {
    return std::string(call("GET", "/api/state").json().at("twitch").at("status").as_string());
  };
  EXPECT_EQ(call("POST", "/api/twitch/connect", R"({"channel":"djnightowl"})").status, 200);
  ASSERT_TRUE(wait_for_text([&] {
    // The copy lets both checks look at the same list. Two sessions show that the client came back
    // after the refused login; the status is not asked for until the chat conditions hold.
    auto sessions = chat.sessions();
    return sessions.size() == 2 && sessions[1].size() >= 5 && twitch_status() == "Connected to #djnightowl";
  })) << twitch_status();
  EXPECT_EQ(call("POST", "/api/branding/interval-logo/twitch").status, 200);
  EXPECT_EQ(call("POST", "/api/discogs/connect").status, 200);
  // This request brings the verifier, one of the secrets, into the child through its query string.
  EXPECT_EQ(call("GET", "/api/discogs/callback?oauth_token=dg-request-4Hs2o&oauth_verifier=dg-verifier-6Np3y").status, 302);
  EXPECT_EQ(call("GET", "/api/discogs/search?q=nachtfalter").status, 200);
  EXPECT_EQ(call("GET", "/api/discogs/collection").status, 200);
  EXPECT_EQ(call("GET", "/api/backup.json").status, 200);
  auto diagnostics = call("GET", "/api/diagnostics");
  EXPECT_EQ(diagnostics.status, 200);
  // Has to be the last call that reaches the service, because the check below expects its final
  // request to carry the session.
  EXPECT_EQ(call("POST", "/api/discogs/disconnect").status, 200);
  // The secrets were really used.
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer dg-session-2Vb7u");
  // This token is handed out in exchange for the first refresh token alone. Finding it here shows
  // that the renewal ran and that its result replaced the damaged file.
  EXPECT_NE(read_file(data / "twitch-auth.json").find("tw-refresh2-8Wq6t"), std::string::npos);
  EXPECT_FALSE(obs.requests("SetInputSettings").empty());
  // The child ends before the search, so the log and files are final and include what it writes
  // while shutting down.
  live.terminate();
  EXPECT_EQ(live.wait_for(10s), std::optional<int>(0));

  std::string log = read_file(stderr_file);
  EXPECT_NE(log.find("Could not restore Twitch authorization: The saved file is not valid JSON"), std::string::npos)
      << "standard error gets the message as written\n" << log;
  for (const auto& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in standard error";
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret << " in an answer";
      // Headers are searched as well as bodies, since a redirect, for example, carries its address
      // in Location.
      for (const auto& [name, value] : answer.headers) EXPECT_EQ(value.find(secret), std::string::npos) << secret << " in " << name;
    }
    for (const auto& [path, bytes] : files_below(home_.path())) {
      auto name = path.filename();
      // The two sign-in files are where the tokens are kept, and the test itself wrote the
      // password into the OBS settings. Other files below the home folder, such as the track
      // history, must not contain a secret.
      if (name == "twitch-auth.json" || name == "discogs-auth.json" || path == obs_folder / "config.json") continue;
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << path;
    }
  }
}

TEST(ServerIsRunning, OnlyThisProgramCountsAsAlreadyRunning) {
  // Another program answering 200 everywhere, even with a look-alike snapshot, is not an
  // instance to hand over to: the launcher would open its page and end.
  fakes::FakeHttpServer other;
  // The version and a track are there, but this answer does not name the program in a Server
  // header, so the snapshot alone must not be enough.
  other.on("GET", "/*", fakes::json_answer(R"({"app_version":")" + std::string(util::APP_VERSION) + R"(","track":{}})"));
  EXPECT_FALSE(launcher::server_is_running(other.port()));
  fakes::ScriptedResponse named = fakes::text_answer("<html>a dev server</html>");
  named.headers.emplace_back("Server", std::string(util::SERVER_NAME));
  // Registering the route again replaces the first answer. Now the name is right but the body is a
  // web page, which is the opposite half of the proof.
  other.on("GET", "/*", named);
  EXPECT_FALSE(launcher::server_is_running(other.port())) << "the name alone is no snapshot";

  // The positive case: without it, a probe that refused everything would pass the two checks
  // above.
  TestServer running;
  EXPECT_TRUE(launcher::server_is_running(running.port()));
}

// A year of sets makes the full snapshot larger than a probe should read (6 MB at the data
// file's limits): the probe reads the live view, and an older instance's snapshot when it
// has none. Taken for a stranger, the running program would be told it "Could not start".
TEST(ServerIsRunning, RecognisesTheProgramWhateverItsListsHoldAndAnOlderOne) {
  TestServer running;
  // Filled through on_loop so that the lists are changed where the server's own work runs, and not
  // beside a request that reads them.
  running.on_loop([&] {
    auto& sets = core::AppStateTestAccess::saved_sets(running.app().state());
    for (int s = 0; s < 100; ++s) {
      json::array tracks;
      for (int i = 0; i < 200; ++i) {
        // Ids run on across the sets and stay unique: set index 1 starts at 200, and the last
        // track of index 99 gets 99 * 200 + 199 = 19999.
        tracks.emplace_back(json::object{{"id", s * 200 + i}, {"artist", "Artist " + std::to_string(i)},
                                         {"title", "A Fairly Typical Track Title (Extended Mix) " + std::to_string(i)},
                                         {"artwork", "https://images.example/covers/" + std::to_string(i) + ".jpg"},
                                         {"source", "automatic"},
                                         {"updated_at", "2026-12-15T21:04:05.123456+00:00"},
                                         {"identified_at", "2026-12-15T21:04:05.123456+00:00"}});
      }
      sets.push_back(std::make_shared<const json::object>(
          json::object{{"id", s + 1}, {"name", "Set " + std::to_string(s)}, {"tracks", std::move(tracks)}}));
    }
  });
  // Makes sure the test still tests something: the snapshot must exceed 4 MiB, which 20,000 tracks
  // reach at about 210 bytes apiece. Shorter sample tracks could make the next check pass for the
  // wrong reason.
  ASSERT_GT(running.get("/api/state").body.size(), 4u * 1024 * 1024);
  EXPECT_TRUE(launcher::server_is_running(running.port()));

  fakes::FakeHttpServer older;  // no live view yet: 404 there, the snapshot on the state route
  fakes::ScriptedResponse snapshot = fakes::json_answer(R"({"app_version":"0.1.30","track":{}})");
  // The older program shows both marks that the probe looks for, the name in the Server header and
  // a snapshot in the body.
  snapshot.headers.emplace_back("Server", "Corvane ZERA/0.1.30");
  older.on("GET", "/api/state", snapshot);
  EXPECT_TRUE(launcher::server_is_running(older.port()));
}

// Two programs on one data folder would overwrite each other's saves: the second one says
// so and ends before it serves, on whatever port it was given.
TEST_F(LauncherProcessTest, SecondProgramOnTheSameDataFolderStopsBeforeServing) {
  TestServerOptions options;
  // The same folder that env() gives to the child, so the server in this test holds it before the
  // child starts.
  options.data_file = home_.path() / "data" / "track-history.json";
  TestServer running(options);
  // A port of its own for the child, so that its refusal can come from the shared folder and not
  // from a port already taken.
  int other_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    other_port = probe.local_endpoint().port();
  }
  Process second({program(), "--headless"}, env(other_port), home_ / "stderr.txt");
  ASSERT_TRUE(second.started());
  // Status 1 sets this apart from the hand-over to a running instance, which ends with 0. A child
  // that went on to serve would still be running after 15 seconds and give no status.
  EXPECT_EQ(second.wait_for(15s), std::optional<int>(1)) << read_file(home_ / "stderr.txt");
  std::string log = read_file(home_ / "stderr.txt");
  EXPECT_NE(log.find("ERROR Another Corvane ZERA is already using the data folder " +
                     (home_.path() / "data").string()),
            std::string::npos)
      << log;
  // A headless child logs this line when it serves, as the readiness test shows, so its absence
  // means the child stopped before that.
  EXPECT_EQ(log.find("Control page:"), std::string::npos) << log;
  // The first program must go on answering after the second one has been turned away.
  EXPECT_EQ(running.get("/api/state").status, 200);
}

}  // namespace
}  // namespace corvane::testing
