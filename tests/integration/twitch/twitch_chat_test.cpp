// The Twitch client against fake identity, API and chat services on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <fstream>
#include <iostream>

#include "fakes/fake_http_server.hpp"
#include "fakes/test_certificates.hpp"
#include "integration/twitch/fake_chat_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"
#include "twitch/twitch_chat.hpp"
#include "util/log.hpp"

namespace corvane::twitch {
namespace {

using fakes::FakeHttpServer;
using fakes::json_answer;
using fakes::RecordedRequest;
using fakes::ScriptedResponse;
using testing::ChatSession;
using testing::FakeChatServer;
using testing::read_bytes;
using namespace std::chrono_literals;

// Runs the real TwitchChat client against local HTTP and chat servers that give scripted answers.
// A test sets the answers and saved credentials, calls make(), starts an operation with run() and
// then uses wait_until() until a status, request or chat line shows the result. The client's
// coroutines advance while one of those two calls turns the event loop, so a test can change
// answers or the current track between them. Protocol seconds are shortened to milliseconds, or
// stretched where a wait must not end by itself.
constexpr std::string_view kClientId = "x4k9c2m7q1w8e5r3t6y0u2i9o4p7a1";
// Both write_credentials() and the token fixture yield this token, so the PASS line is the same
// after a restored and a new authorization.
constexpr std::string_view kAccess = "k3v9q0x7m2h5t8w1c4j6n0p3r7y2b5";

std::string fixture(const std::string& name) { return corvane::testing::test_data("twitch/" + name); }

// One WebSocket message with two IRC lines. The tests that expect a "Connected" status script this
// welcome; an open socket alone is not what they wait for.
const std::string kWelcome =
    ":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands\r\n:tmi.twitch.tv 001 nightowlbot :Welcome, "
    "GLHF!\r\n";

// Leaves out the line ending, so callers add it. One frame below leaves it off its last command on
// purpose: the end of a message must also end a line. The tags decide whether the sender counts as
// a moderator.
std::string privmsg(const std::string& tags, const std::string& sender, const std::string& text) {
  return "@" + tags + " :" + sender + "!" + sender + "@" + sender + ".tmi.twitch.tv PRIVMSG #djnightowl :" + text;
}

// Such a connection is counted and gets a list of lines, but the list stays empty because the
// socket closes before the upgrade.
ChatSession refused() { return ChatSession{ChatSession::Kind::refuse, {}, false}; }

// One client with recording callbacks, driven on the test's own event loop.
struct Harness {
  // The second parameter is the real length of one protocol second: at 2 ms, a retry announced as
  // "2s" takes 4 ms. The answers set here lead to a successful login, so a test replaces just
  // those it is about, and it can still change settings until it calls make().
  explicit Harness(std::vector<ChatSession> sessions, std::chrono::milliseconds second = 2ms,
                   std::optional<testing::ChatTls> tls = std::nullopt)
      : chat(std::move(sessions), std::move(tls)) {
    util::set_stderr_logging(false);
    identity.on("POST", "/oauth2/device", json_answer(fixture("device.json")));
    identity.on("GET", "/oauth2/validate", json_answer(fixture("validate.json")));
    identity.on("POST", "/oauth2/token", json_answer(fixture("token.json")));
    settings.client_id = std::string(kClientId);
    // One fake serves both the identity service and the API; their paths differ, so requests can
    // be told apart.
    settings.id_url = identity.url();
    settings.api_url = identity.url();
    settings.chat_url = chat.url();
    settings.second = second;
    settings.request_timeout = 5s;
  }
  ~Harness() {
    // After a failure the recorded statuses and chat lines are printed, as a timed-out wait says
    // little about how far the client got.
    if (::testing::Test::HasFailure()) {
      for (const auto& status : statuses) std::cerr << "status: " << json::serialize(status) << "\n";
      for (const auto& session : chat.sessions()) {
        std::cerr << "session:\n";
        for (const auto& line : session) std::cerr << "  " << line << "\n";
      }
    }
    // Ends the client's coroutines while the loop can still run them and the lists its callbacks
    // write to still exist. The pointer is null if the test stopped before make().
    if (client) run(client->shutdown());
  }

  TwitchChat& make() {
    TwitchCallbacks callbacks;
    // Reads the field at the moment of the call, so a test can change the track while a reply is
    // waiting.
    callbacks.current_reply = [this] { return current; };
    callbacks.previous_reply = [] { return std::string(kNoPreviousReply); };
    callbacks.correct_track = [this](std::string artist, std::string title) -> asio::awaitable<void> {
      actions.push_back("correct " + artist + " | " + title);
      co_return;
    };
    // Returns a coroutine lambda that notes its name. Captures of such a lambda live in the lambda
    // object and not in the coroutine frame, so the stored callback has to outlive each coroutine
    // it starts.
    auto action = [this](std::string name) {
      return [this, name]() -> asio::awaitable<void> {
        actions.push_back(name);
        co_return;
      };
    };
    callbacks.hide_track = action("hide_track");
    callbacks.enter_interval = action("enter_interval");
    callbacks.retry_recognition = action("retry_recognition");
    callbacks.hide_overlay = action("hide_overlay");
    callbacks.show_overlay = action("show_overlay");
    callbacks.status_changed = [this](json::object status) { statuses.push_back(std::move(status)); };
    client = std::make_unique<TwitchChat>(io.get_executor(), settings, std::move(callbacks), auth_path());
    return *client;
  }

  std::filesystem::path auth_path() const { return dir / "twitch-auth.json"; }

  void write_credentials(const std::string& access = std::string(kAccess), const std::string& refresh = "r1") {
    // The temporary stream is closed at the end of the statement, so startup() finds the complete
    // file. The user name has capitals to show that the client lowers them: the
    // expired-authorization test expects nightowlbot although its token check fails.
    std::ofstream(auth_path()) << R"({"channel":"djnightowl","username":"NightOwlBot","access_token":")" << access
                               << R"(","refresh_token":")" << refresh << R"("})";
  }

  template <typename T>
  T run(asio::awaitable<T> operation) {
    // Starts the coroutine and turns the loop in slices of 5 ms until its future is ready;
    // background tasks of the client advance meanwhile. There is no time limit here, so use it for
    // operations that end by themselves and wait_until() for the rest.
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) {
      // A context that has run out of work stays stopped, and run_for() would return at once
      // without this call.
      io.restart();
      io.run_for(5ms);
    }
    // Rethrows what the coroutine threw, which is how tests catch a TwitchError.
    return future.get();
  }

  // Tests the condition before the first slice, so one that already holds returns at once, and
  // gives false after the limit. Calling it with a condition that stays false is a pause during
  // which the client keeps running, used to show that something does not happen.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }

  // Searches the full record, for statuses that are soon replaced and that last_status() could
  // miss.
  bool saw_status(const std::string& text) const {
    for (const auto& status : statuses) {
      if (status.at("status").as_string() == text) return true;
    }
    return false;
  }
  std::string last_status() const {
    return statuses.empty() ? "" : std::string(statuses.back().at("status").as_string());
  }
  std::vector<std::string> lines(std::size_t session) const {
    auto all = chat.sessions();
    // A connection not made yet gives an empty list, so conditions can poll lines(0) from the
    // start.
    return session < all.size() ? all[session] : std::vector<std::string>{};
  }
  std::vector<std::string> requests_to(const std::string& path) const {
    std::vector<std::string> bodies;
    for (const auto& request : identity.requests()) {
      if (request.path == path) bodies.push_back(request.body);
    }
    return bodies;
  }

  // Members are destroyed in reverse order: the client, declared last, goes first, and the loop it
  // runs on goes last.
  asio::io_context io;
  FakeHttpServer identity;
  FakeChatServer chat;
  corvane::testing::TempDir dir;
  TwitchSettings settings;
  std::vector<json::object> statuses;
  std::vector<std::string> actions;
  std::string current = "Now playing: Moodymann — Shades of Jae";
  std::unique_ptr<TwitchChat> client;
};

TEST(TwitchDeviceFlow, ApprovalStoresCredentialsAndJoinsTheChannel) {
  Harness h({ChatSession{ChatSession::Kind::play, {kWelcome}, false}});
  h.identity.on("POST", "/oauth2/device",
                json_answer(R"({"device_code":"dc1","user_code":"KQWMPTZR","verification_uri":"https://t/activate",)"
                            R"("interval":0})"));
  // The first three answers mean "not approved yet", the third without any message, and must not
  // end the wait. With an interval of 0 the polls follow each other without a pause.
  h.identity.script("POST", "/oauth2/token",
                    {json_answer(fixture("token-pending.json"), 400), json_answer(fixture("token-slow-down.json"), 400),
                     json_answer(R"({"status":400})", 400), json_answer(fixture("token.json"))});
  auto& client = h.make();
  // Spaces, leading # signs and capitals are removed from the name. The call returns once the code
  // is on show; polling for the approval goes on in the background.
  h.run(client.authorize("  ##DJNightOwl "));
  EXPECT_EQ(client.channel(), "djnightowl");
  ASSERT_GE(h.statuses.size(), 3u);
  // The first status comes from forgetting the earlier connection, which happens before Twitch is
  // contacted.
  EXPECT_EQ(h.statuses[0].at("status").as_string(), "Not connected");
  EXPECT_EQ(h.statuses[1].at("status").as_string(), "Contacting Twitch…");
  EXPECT_EQ(h.statuses[1].at("authorizing").as_bool(), true);
  EXPECT_EQ(h.statuses[2].at("status").as_string(), "Approve Corvane ZERA in Twitch");
  EXPECT_EQ(h.statuses[2].at("auth_url").as_string(), "https://t/activate");
  EXPECT_EQ(h.statuses[2].at("user_code").as_string(), "KQWMPTZR");

  ASSERT_TRUE(h.wait_until([&] { return h.last_status() == "Connected to #djnightowl"; }));
  EXPECT_TRUE(h.saw_status("Connecting to Twitch chat…"));
  EXPECT_EQ(h.statuses.back().at("connected").as_bool(), true);
  EXPECT_EQ(h.statuses.back().at("username").as_string(), "nightowlbot");
  EXPECT_EQ(h.statuses.back().at("auth_url").as_string(), "");
  // Statuses are meant for display, so the token must not appear in one, at whatever step it was
  // sent.
  for (const auto& status : h.statuses) EXPECT_EQ(json::serialize(status).find(std::string(kAccess)), std::string::npos);

  auto device = h.requests_to("/oauth2/device");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0], "client_id=x4k9c2m7q1w8e5r3t6y0u2i9o4p7a1&scopes=chat%3Aread%20chat%3Aedit");
  auto polls = h.requests_to("/oauth2/token");
  // One poll for each scripted answer: polling stops with the first success.
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_NE(polls[0].find("device_code=dc1"), std::string::npos);
  EXPECT_NE(polls[0].find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"), std::string::npos);

  // The order is part of the check: capabilities are requested first, and the channel is joined
  // after the token and the name. The fake sends its welcome when JOIN arrives, so these four
  // lines come before any reply.
  auto opening = h.lines(0);
  ASSERT_GE(opening.size(), 4u);
  EXPECT_EQ(opening[0], "CAP REQ :twitch.tv/tags twitch.tv/commands");
  EXPECT_EQ(opening[1], "PASS oauth:" + std::string(kAccess));
  EXPECT_EQ(opening[2], "NICK nightowlbot");
  EXPECT_EQ(opening[3], "JOIN #djnightowl");

  EXPECT_EQ(read_bytes(h.auth_path()),
            R"({"channel":"djnightowl","username":"nightowlbot","access_token":"k3v9q0x7m2h5t8w1c4j6n0p3r7y2b5",)"
            R"("refresh_token":"q8z1x4c7v0b3n6m9l2k5j8h1g4f7d0s3a6p9o2i5u8y1t4r7e0"})");
  struct stat info {};
  ASSERT_EQ(::stat(h.auth_path().c_str(), &info), 0);
  // The file holds tokens, so its owner alone may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Disconnecting forgets everything.
  h.run(client.disconnect());
  EXPECT_EQ(h.last_status(), "Not connected");
  EXPECT_FALSE(std::filesystem::exists(h.auth_path()));
  EXPECT_FALSE(client.chat_running());
}

TEST(TwitchDeviceFlow, FailuresEndTheWaitWithTheirMessage) {
  struct Case {
    std::vector<ScriptedResponse> polls;
    std::string validate;
    std::string status;
    // Each refusal ends the wait at its first poll. 5000 Twitch seconds are 10 s at the
    // harness's 2 ms per second: room for that poll on a slow (sanitized, loaded) build.
    std::int64_t expires_in = 5000;
  } cases[] = {
      // A lifetime beyond any clock's range still means "wait", not "expired at once".
      {{json_answer(R"({"status":400,"message":"access_denied"})", 400)}, fixture("validate.json"),
       "Twitch authorization failed: access_denied", 4'000'000'000'000'000'000},
      {{json_answer(R"({"status":400,"message":"access_denied"})", 400)}, fixture("validate.json"),
       "Twitch authorization failed: access_denied"},
      {{json_answer(R"({"access_token":"a"})")}, fixture("validate.json"), "Twitch did not return a refresh token"},
      {{json_answer(fixture("token.json"))}, R"({"client_id":"x4k9c2m7q1w8e5r3t6y0u2i9o4p7a1","login":"x_y","scopes":["chat:read"]})",
       "Twitch chat permission was not granted"},
      {{json_answer(fixture("token.json"))}, R"({"client_id":"other","login":"abc","scopes":["chat:read","chat:edit"]})",
       "Twitch returned an invalid access token"},
      {{json_answer(fixture("token-pending.json"), 400)}, fixture("validate.json"),
       "Twitch approval expired — click Connect Twitch to try again", 1},
  };
  // Each case gets a fresh harness, so no status or request carries over. In the last one a
  // lifetime of 1 s is 2 ms of real time and the answer stays "pending", so the wait ends by
  // expiry. The other cases fail at their first poll or at the token check that follows it.
  for (auto& c : cases) {
    Harness h({ChatSession{}});
    h.identity.on("POST", "/oauth2/device", json_answer(R"({"device_code":"d","user_code":"U","verification_uri":"v",)"
                                                        R"("interval":1,"expires_in":)" +
                                                        std::to_string(c.expires_in) + "}"));
    h.identity.script("POST", "/oauth2/token", c.polls);
    h.identity.on("GET", "/oauth2/validate", json_answer(c.validate));
    auto& client = h.make();
    h.run(client.authorize("djnightowl"));
    // authorize() has already returned with the code shown, so the failure has to be awaited from
    // the polling task.
    ASSERT_TRUE(h.wait_until([&] { return !client.authorizing(); })) << c.status;
    EXPECT_EQ(h.last_status(), c.status);
    // The code must vanish with the failure, or the user would be asked to enter one that no
    // longer works.
    EXPECT_EQ(h.statuses.back().at("user_code").as_string(), "");
    EXPECT_FALSE(std::filesystem::exists(h.auth_path()));
    EXPECT_EQ(h.chat.connections(), 0);
  }
}

TEST(TwitchDeviceFlow, InvalidChannelOrRefusedStartFailsAfterForgetting) {
  Harness h({ChatSession{}});
  h.write_credentials();
  auto& client = h.make();
  // Two letters are too few, 26 too many, and a hyphen is not allowed.
  for (std::string name : {std::string("ab"), std::string(26, 'a'), std::string("dj-owl")}) {
    try {
      h.run(client.authorize(name));
      // Reached just when nothing was thrown, so an accepted bad name fails the test.
      ADD_FAILURE() << name;
    } catch (const TwitchError& e) {
      EXPECT_EQ(e.kind, FailureKind::invalid_input);
      EXPECT_STREQ(e.what(), "Enter a valid Twitch channel name");
    }
  }
  // The saved login is gone although no name was accepted: authorize() forgets the old connection
  // before it checks its input.
  EXPECT_FALSE(std::filesystem::exists(h.auth_path()));

  h.identity.on("POST", "/oauth2/device", json_answer(R"({"status":400,"message":"invalid client"})", 400));
  try {
    h.run(client.authorize("djnightowl"));
    ADD_FAILURE();
  } catch (const TwitchError& e) {
    EXPECT_EQ(e.kind, FailureKind::connection);
    EXPECT_STREQ(e.what(), "invalid client");
  }
  // The refusal reaches the caller as an exception and adds no status, so the last step begun
  // still shows.
  EXPECT_EQ(h.last_status(), "Contacting Twitch…");
  // Polling stops at once on disconnect, with no expiry message.
  h.identity.on("POST", "/oauth2/device", json_answer(fixture("device.json")));
  h.run(client.authorize("djnightowl"));
  EXPECT_TRUE(client.authorizing());
  h.run(client.disconnect());
  EXPECT_FALSE(client.authorizing());
  EXPECT_EQ(h.last_status(), "Not connected");
}

TEST(TwitchStartup, RestoresSavedCredentialsAndAnswersCommands) {
  // Each string is one message with several IRC lines. A viewer may ask for the track, the
  // previous one and help, but the viewer's !idhide gets no answer; helpers with a moderator tag
  // or badge and the broadcaster may use the rest. Commands match in any case and with words after
  // them, while !identify is no command. In a correction the first dash with spaces around it
  // splits artist from title, so "Shades - of Jae" stays whole and "Moodymann-Shades" gets the
  // usage reply.
  std::vector<std::string> frames{
      // A viewer quoting the service's own words changes nothing.
      kWelcome + privmsg("badges=;mod=0", "troll", "Login authentication failed") + "\r\n" +
          "@badge-info=subscriber/8;msg-id=resub;system-msg=troll\\ssubscribed :tmi.twitch.tv USERNOTICE #djnightowl "
          ":Login authentication failed lol\r\n" +
          privmsg("badges=;mod=0", "viewer", "!ID please") + "\r\n",
      "PING :tmi.twitch.tv\r\n" + privmsg("badges=;mod=0", "viewer", "!idhide") + "\r\n" +
          privmsg("badges=broadcaster/1", "djnightowl", "!idcorrect Moodymann \xE2\x80\x93 Shades - of Jae") + "\r\n",
      privmsg("mod=1", "helper", "!idcorrect Moodymann-Shades") + "\r\n" +
          privmsg("badges=moderator/1", "helper", "!IDNEXT") + "\r\n" + privmsg("mod=1", "helper", "!idremove"),
      privmsg("mod=1", "helper", "!idhide") + "\r\n" + privmsg("mod=1", "helper", "!idshow") + "\r\n" +
          privmsg("mod=1", "helper", "!idrefresh") + "\r\n" + privmsg("mod=0", "viewer", "!previous") + "\r\n" +
          privmsg("mod=0", "viewer", "!idhelp") + "\r\n" + privmsg("mod=0", "viewer", "!identify") + "\r\n",
  };
  Harness h({ChatSession{ChatSession::Kind::play, frames, false}});
  h.write_credentials();
  // Too long for one chat line and with a line break, so the first reply has to be shortened.
  h.current = "Now playing: A — " + std::string(460, 'x') + "\nnext";
  auto& client = h.make();
  h.run(client.startup());
  ASSERT_FALSE(h.statuses.empty());
  EXPECT_EQ(h.statuses[0].at("status").as_string(), "Restoring Twitch connection…");

  const std::vector<std::string> expected{
      "PRIVMSG #djnightowl :" + chat_line_text(h.current),
      "PONG :tmi.twitch.tv",
      "PRIVMSG #djnightowl :Track corrected: Moodymann — Shades - of Jae",
      "PRIVMSG #djnightowl :Usage: !idcorrect Artist - Track title",
      "PRIVMSG #djnightowl :" + std::string(kNextReply),
      "PRIVMSG #djnightowl :" + std::string(kRemoveReply),
      "PRIVMSG #djnightowl :" + std::string(kHideReply),
      "PRIVMSG #djnightowl :" + std::string(kShowReply),
      "PRIVMSG #djnightowl :" + std::string(kRefreshReply),
      "PRIVMSG #djnightowl :There is no previous track ID yet.",
      "PRIVMSG #djnightowl :" + std::string(kHelpReply),
  };
  // The four opening lines come before the replies, hence 4 + the expected count here and begin()
  // + 4 below.
  ASSERT_TRUE(h.wait_until([&] { return h.lines(0).size() >= 4 + expected.size(); }));
  auto lines = h.lines(0);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), expected);
  // A single connection shows that the quoted login failure did not make the client reconnect.
  EXPECT_EQ(h.chat.connections(), 1);
  // The correction without spaces and the viewer's !idhide are missing here: neither may reach a
  // callback.
  EXPECT_EQ(h.actions, (std::vector<std::string>{"correct Moodymann | Shades - of Jae", "enter_interval", "hide_track",
                                                 "hide_overlay", "show_overlay", "retry_recognition"}));
  // The later !identify did not replace this, so words that are no command do not count as
  // activity.
  EXPECT_EQ(client.last_activity(), "viewer: !idhelp");
  EXPECT_EQ(h.last_status(), "Connected to #djnightowl");
  EXPECT_TRUE(h.saw_status("Connected to #djnightowl"));
  // 450 code points: the dash takes three bytes.
  EXPECT_EQ(lines[4].size(), std::string("PRIVMSG #djnightowl :").size() + 452u);

  // Shutdown keeps the saved authorization.
  h.run(client.shutdown());
  EXPECT_TRUE(std::filesystem::exists(h.auth_path()));
  EXPECT_FALSE(client.chat_running());
}

TEST(TwitchStartup, UnusableFileStartsNothing) {
  // The first text is no JSON at all. The second is well formed but has a blank refresh token,
  // which makes the login as unusable as a missing one.
  for (std::string content : {std::string("not json"), std::string(R"({"channel":"djnightowl","username":"NightOwlBot",)"
                                                                   R"("access_token":"a","refresh_token":" "})")}) {
    Harness h({ChatSession{}});
    std::ofstream(h.auth_path()) << content;
    auto& client = h.make();
    h.run(client.startup());
    EXPECT_EQ(h.last_status(), "Not connected");
    EXPECT_FALSE(client.chat_running());
    // An unusable file is left in place, unlike one whose token Twitch has refused to renew.
    EXPECT_TRUE(std::filesystem::exists(h.auth_path()));
  }
}

TEST(TwitchChatConnection, RefusedLoginRenewsTheToken) {
  // The token check still succeeds here, so it is the chat server's notice that must make the
  // client renew the token before its second connection.
  Harness h({ChatSession{ChatSession::Kind::play, {":tmi.twitch.tv NOTICE * :Login authentication failed\r\n"}, true},
             ChatSession{ChatSession::Kind::play, {kWelcome}, false}});
  h.identity.on("POST", "/oauth2/token", json_answer(R"({"access_token":"newaccess","refresh_token":"r2"})"));
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  ASSERT_TRUE(h.wait_until([&] { return h.chat.connections() == 2 && h.last_status() == "Connected to #djnightowl"; }));
  EXPECT_TRUE(h.saw_status("Twitch connection interrupted — retrying in 2s"));
  EXPECT_TRUE(h.saw_status("Refreshing Twitch connection…"));
  auto refresh = h.requests_to("/oauth2/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0], "client_id=x4k9c2m7q1w8e5r3t6y0u2i9o4p7a1&grant_type=refresh_token&refresh_token=r1");
  EXPECT_EQ(h.lines(1).at(1), "PASS oauth:newaccess");
  // The new refresh token has to be saved as well, since the old one may not be accepted again
  // after a restart.
  EXPECT_NE(read_bytes(h.auth_path()).find(R"("refresh_token":"r2")"), std::string::npos);
}

TEST(TwitchChatConnection, UnrenewableTokenEndsTheTaskAndForgetsTheFile) {
  Harness h({ChatSession{}});
  h.identity.on("GET", "/oauth2/validate", json_answer(R"({"status":401,"message":"invalid access token"})", 401));
  h.identity.on("POST", "/oauth2/token", json_answer(R"({"status":400,"message":"Invalid refresh token"})", 400));
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  // Refused on both the check and the renewal, the login cannot recover, so the task ends instead
  // of retrying.
  ASSERT_TRUE(h.wait_until([&] { return !client.chat_running(); }));
  EXPECT_EQ(h.last_status(), "Twitch authorization has expired — connect Twitch again");
  EXPECT_EQ(h.statuses.back().at("channel").as_string(), "djnightowl");
  EXPECT_EQ(h.statuses.back().at("username").as_string(), "nightowlbot");
  EXPECT_FALSE(std::filesystem::exists(h.auth_path()));
  // The token is checked before chat is contacted, so the chat server sees no connection.
  EXPECT_EQ(h.chat.connections(), 0);
}

TEST(TwitchChatConnection, ATwitchOutageDuringTheTokenCheckIsRetriedAndKeepsTheAuthorization) {
  // An error page, a rate limit or a server error of the identity service is an outage, not
  // a refusal: the next attempt after the reconnect delay succeeds with the same file.
  struct Case {
    const char* name;
    std::vector<fakes::ScriptedResponse> validate;
    std::vector<fakes::ScriptedResponse> refresh;
  };
  auto refused_token = json_answer(R"({"status":401,"message":"invalid access token"})", 401);
  auto renewed = json_answer(R"({"access_token":"newaccess","refresh_token":"r2"})");
  // In the first three rows the token check itself fails, and its second answer is good. In the
  // other three the first check refuses the token, so the client goes on to the renewal, and that
  // is what fails. An error page sent with status 200 counts as an outage too, because it is not
  // the expected JSON.
  const Case cases[] = {
      {"error page on validate", {json_answer("<html>maintenance</html>"), json_answer(fixture("validate.json"))}, {}},
      {"503 on validate", {json_answer(R"({"status":503})", 503), json_answer(fixture("validate.json"))}, {}},
      {"429 on validate", {fakes::text_answer("slow down", 429), json_answer(fixture("validate.json"))}, {}},
      {"429 on refresh", {refused_token, json_answer(fixture("validate.json"))},
       {json_answer(R"({"status":429,"message":"Too Many Requests"})", 429), renewed}},
      {"502 page on refresh", {refused_token, json_answer(fixture("validate.json"))},
       {fakes::text_answer("<h1>Bad gateway</h1>", 502), renewed}},
      {"error page with 200 on refresh", {refused_token, json_answer(fixture("validate.json"))},
       {json_answer("<html>maintenance</html>"), renewed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({ChatSession{ChatSession::Kind::play, {kWelcome}, false}});
    h.identity.script("GET", "/oauth2/validate", c.validate);
    // An empty list keeps the harness's default answer for renewals.
    if (!c.refresh.empty()) h.identity.script("POST", "/oauth2/token", c.refresh);
    h.write_credentials();
    auto& client = h.make();
    h.run(client.startup());
    ASSERT_TRUE(h.wait_until([&] { return h.last_status() == "Connected to #djnightowl"; }));
    EXPECT_TRUE(h.saw_status("Twitch connection interrupted — retrying in 2s"));
    EXPECT_TRUE(std::filesystem::exists(h.auth_path()));
    EXPECT_TRUE(client.chat_running());
    // The harness's destructor calls shutdown() once more, so the client must accept a second
    // call.
    h.run(client.shutdown());
  }
}

TEST(TwitchChatConnection, RetryDelaysGrowAndRestartAfterAConnection) {
  // Two refusals, one connection that closes after the welcome, then refusals without end, as the
  // last session repeats.
  Harness h({refused(), refused(),
             ChatSession{ChatSession::Kind::play, {kWelcome}, true}, refused()});
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  // Turns the statuses into a short list: the last word of each retry message, such as "4s", and
  // one "connected" for a run of connected statuses.
  auto retries = [&] {
    std::vector<std::string> out;
    for (const auto& status : h.statuses) {
      std::string text(status.at("status").as_string());
      if (text.rfind("Twitch connection interrupted", 0) == 0) out.push_back(text.substr(text.rfind(' ') + 1));
      if (text.rfind("Connected", 0) == 0 && (out.empty() || out.back() != "connected")) out.push_back("connected");
    }
    return out;
  };
  ASSERT_TRUE(h.wait_until([&] { return retries().size() >= 9; }));
  auto seen = retries();
  // The delay doubles up to a limit, so 30 s follows 16 s instead of 32 s, and a connection sets
  // it back to 2 s. The waits before the ninth entry add up to 66 protocol seconds, about 132 ms
  // here. More retries may have come since, hence the cut.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 9),
            (std::vector<std::string>{"2s", "4s", "connected", "2s", "4s", "8s", "16s", "30s", "30s"}));
}

TEST(TwitchChatConnection, AMissingPongCountsAsADroppedConnection) {
  ChatSession deaf{ChatSession::Kind::play, {kWelcome}, false, true};
  Harness h({deaf, ChatSession{ChatSession::Kind::play, {kWelcome}, false}});
  // Has to be set before make(). At 100 ms, about ten heartbeats fit into the one-second pause
  // below.
  h.settings.heartbeat = 100ms;
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  ASSERT_TRUE(h.wait_until([&] { return h.chat.connections() == 2 && h.last_status() == "Connected to #djnightowl"; }));
  EXPECT_TRUE(h.saw_status("Twitch connection interrupted — retrying in 2s"));
  // A peer that answers the pings keeps the connection through several heartbeats.
  h.wait_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(h.chat.connections(), 2);
  EXPECT_EQ(h.last_status(), "Connected to #djnightowl");
}

TEST(TwitchChatConnection, DisconnectEndsARetryWaitAtOnce) {
  // With a minute for each protocol second, the announced 2 s last two minutes, so disconnect()
  // can finish promptly only by cutting the wait short.
  Harness h({refused()}, std::chrono::minutes(1));
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  ASSERT_TRUE(h.wait_until([&] { return h.last_status() == "Twitch connection interrupted — retrying in 2s"; }));
  h.run(client.disconnect());
  EXPECT_EQ(h.last_status(), "Not connected");
  EXPECT_FALSE(client.chat_running());
  EXPECT_EQ(h.chat.connections(), 1);
}

// Sets an environment variable for one scope, restoring what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv(), which may invalidate the pointer from getenv(). An
    // unset variable leaves old_ empty, so the destructor can tell it from one set to an empty
    // text.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Holds just the pointer, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TwitchChatConnection, RunsOverTlsTrustingOnlyTheServersAuthority) {
  corvane::testing::TempDir certificates;
  std::filesystem::create_directory(certificates / "stranger");
  auto trusted = fakes::make_test_certificates(certificates.path());
  // The second authority gets its own folder, so its files do not overwrite those of the first.
  auto stranger = fakes::make_test_certificates(certificates / "stranger", "Some other CA");
  testing::ChatTls tls{trusted.server_cert_file, trusted.server_key_file};

  // A client that does not trust the server's authority never sends its token.
  {
    // OpenSSL takes its default authorities from the file named here, so the variable is set
    // before the client exists.
    ScopedEnv trust("SSL_CERT_FILE", stranger.ca_file.string());
    // A minute for each protocol second keeps a second attempt from starting while the first is
    // examined.
    Harness h({ChatSession{ChatSession::Kind::play, {kWelcome}, false}}, std::chrono::minutes(1), tls);
    ASSERT_EQ(h.chat.url().rfind("wss://localhost:", 0), 0u);
    h.write_credentials();
    auto& client = h.make();
    h.run(client.startup());
    ASSERT_TRUE(h.wait_until([&] { return h.last_status() == "Twitch connection interrupted — retrying in 2s"; }));
    // A failed handshake may still leave a session in the list, but it must not have recorded a
    // line, above all not the one with the token.
    for (const auto& session : h.chat.sessions()) EXPECT_TRUE(session.empty());
  }

  ScopedEnv trust("SSL_CERT_FILE", trusted.ca_file.string());
  Harness h({ChatSession{ChatSession::Kind::play, {kWelcome + privmsg("mod=0", "viewer", "!id") + "\r\n"}, false}},
            2ms, tls);
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  // Four opening lines and one reply.
  ASSERT_TRUE(h.wait_until([&] { return h.lines(0).size() >= 5; }));
  EXPECT_EQ(h.last_status(), "Connected to #djnightowl");
  auto lines = h.lines(0);
  EXPECT_EQ(lines[1], "PASS oauth:" + std::string(kAccess));
  EXPECT_EQ(lines[4], "PRIVMSG #djnightowl :" + h.current);
}

TEST(TwitchProfileImage, FollowsTheSizeLimitAndReportsEachFailure) {
  Harness h({ChatSession{}});
  auto& client = h.make();
  // Nothing has been loaded yet, so the lookup fails before it needs the network.
  try {
    h.run(client.channel_profile_image());
    ADD_FAILURE();
  } catch (const TwitchError& e) {
    EXPECT_EQ(e.kind, FailureKind::authorization);
    EXPECT_STREQ(e.what(), "Connect Twitch before using its profile picture");
  }
  h.write_credentials();
  // startup() loads the credentials and shutdown() ends the chat task but keeps them. The lookups
  // below can then use the login without chat statuses mixing in.
  h.run(client.startup());
  h.run(client.shutdown());

  std::string users = R"({"data":[{"login":"djnightowl","profile_image_url":")" + h.identity.url() + R"(/pic.png"}]})";
  struct Case {
    std::string users;
    ScriptedResponse picture;
    std::optional<FailureKind> kind;
    std::string message;
  } cases[] = {
      {users, ScriptedResponse{200, "image/png; x=1", std::string(3'000'000, 'p'), {}, 0ms}, std::nullopt, ""},
      {users, ScriptedResponse{200, "image/png", std::string(3'000'001, 'p'), {}, 0ms}, FailureKind::invalid_input,
       "The Twitch profile picture is larger than 3 MB"},
      {users, ScriptedResponse{200, "image/png", std::string(3'000'001, 'p'), {{"Transfer-Encoding", "chunked"}}, 0ms},
       FailureKind::invalid_input, "The Twitch profile picture is larger than 3 MB"},
      {users, ScriptedResponse{404, "text/plain", "gone", {}, 0ms}, FailureKind::connection,
       "Twitch profile picture could not be downloaded"},
      {R"({"data":[]})", {}, FailureKind::not_found, "Twitch did not return a profile picture for this channel"},
      {R"({"data":[{"profile_image_url":""}]})", {}, FailureKind::not_found,
       "Twitch did not return a profile picture for this channel"},
  };
  // The limit itself, 3,000,000 bytes, is accepted and one byte more is refused. The chunked case
  // announces no length, so the client has to count while it reads. Parameters after the content
  // type are dropped.
  for (auto& c : cases) {
    h.identity.on("GET", "/helix/users", json_answer(c.users));
    h.identity.on("GET", "/pic.png", c.picture);
    // Clears the earlier cases' requests, so the search below finds the one made for this case.
    h.identity.clear_requests();
    try {
      auto image = h.run(client.channel_profile_image());
      // Guards against success where a failure was expected; the catch block guards the opposite
      // way.
      EXPECT_FALSE(c.kind) << c.message;
      EXPECT_EQ(image.bytes.size(), 3'000'000u);
      EXPECT_EQ(image.content_type, "image/png");
      auto requests = h.identity.requests();
      auto helix = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path == "/helix/users"; });
      ASSERT_NE(helix, requests.end());
      EXPECT_EQ(helix->target, "/helix/users?login=djnightowl");
      EXPECT_EQ(helix->header("Authorization"), "Bearer " + std::string(kAccess));
      EXPECT_EQ(helix->header("Client-Id"), kClientId);
    } catch (const TwitchError& e) {
      ASSERT_TRUE(c.kind) << e.what();
      EXPECT_EQ(e.kind, *c.kind);
      EXPECT_EQ(e.what(), c.message);
    }
  }

  // An expired token is renewed first and saved again.
  h.identity.script("GET", "/oauth2/validate",
                    {json_answer("{}", 401), json_answer(fixture("validate.json"))});
  // The first token check answers 401, which leads to this renewal; the check after it succeeds.
  h.identity.on("POST", "/oauth2/token", json_answer(R"({"access_token":"fresh","refresh_token":"r9"})"));
  h.identity.on("GET", "/pic.png", ScriptedResponse{200, "image/png", "png", {}, 0ms});
  // Set again because the last case left an answer without a picture address.
  h.identity.on("GET", "/helix/users", json_answer(users));
  h.run(client.channel_profile_image());
  // Stays the last status because the chat task was shut down earlier and reports nothing.
  EXPECT_EQ(h.last_status(), "Refreshing Twitch connection…");
  EXPECT_NE(read_bytes(h.auth_path()).find(R"("access_token":"fresh")"), std::string::npos);
}

}  // namespace
}  // namespace corvane::twitch

namespace corvane::twitch {
namespace {

TEST(TwitchChatConnection, RepliesBeyondTheChatRateWaitInTheQueue) {
  // Three different commands: identical ones would merge into one reply.
  std::string flood;
  for (const char* command : {"!id", "!idprevious", "!idhelp"}) flood += privmsg("mod=0", "viewer", command) + "\r\n";
  // Protocol seconds last as long as real ones here, so the 30-second window cannot pass during
  // the test.
  Harness h({ChatSession{ChatSession::Kind::play, {kWelcome + flood}, false}}, std::chrono::seconds(1));
  h.settings.reply_limit = 2;
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  // Four opening lines and the two replies the limit allows.
  ASSERT_TRUE(h.wait_until([&] { return h.lines(0).size() >= 6; }));
  h.wait_until([] { return false; }, std::chrono::seconds(1));  // time for a wrongly sent third reply
  EXPECT_EQ(h.lines(0).size(), 6u);
  EXPECT_EQ(client.queued_replies().size(), 1u);  // sent once the 30-second window allows
}

}  // namespace
}  // namespace corvane::twitch

namespace corvane::twitch {
namespace {

TEST(TwitchInterleaving, ADisconnectDuringTheDeviceRequestLeavesNothingToApprove) {
  Harness h({ChatSession{ChatSession::Kind::play, {kWelcome}, false}});
  auto slow = json_answer(R"({"device_code":"dc1","user_code":"KQWMPTZR","verification_uri":"https://t/activate",)"
                          R"("interval":0})");
  // Keeps the device request open long enough for the disconnect to arrive in the middle of it.
  slow.delay = 300ms;
  h.identity.on("POST", "/oauth2/device", slow);
  auto& client = h.make();
  // Spawned without run(), which would not return until authorize() had finished and left nothing
  // to interrupt.
  auto authorizing = asio::co_spawn(h.io, client.authorize("djnightowl"), asio::use_future);
  ASSERT_TRUE(h.wait_until([&] { return h.requests_to("/oauth2/device").size() == 1; }));
  auto disconnecting = asio::co_spawn(h.io, client.disconnect(), asio::use_future);
  ASSERT_TRUE(h.wait_until([&] {
    return authorizing.wait_for(0s) == std::future_status::ready && disconnecting.wait_for(0s) == std::future_status::ready;
  }));
  // Rethrows a failure, so this also checks that the interrupted authorize() ends without an
  // error.
  authorizing.get();
  disconnecting.get();
  h.wait_until([] { return false; }, 1s);  // time for a poll nobody should make
  EXPECT_EQ(h.last_status(), "Not connected");
  EXPECT_FALSE(client.authorizing());
  EXPECT_FALSE(client.chat_running());
  EXPECT_TRUE(h.requests_to("/oauth2/token").empty()) << "nobody polls a code that was never shown";
  EXPECT_FALSE(h.saw_status("Approve Corvane ZERA in Twitch"));
}

TEST(TwitchInterleaving, TwoTokenChecksAtOnceRenewOnceAndKeepTheAuthorization) {
  // The chat task and a profile-picture lookup both find the token expired. Twitch accepts a
  // refresh token once: a second renewal with it would be refused and delete the file.
  Harness h({ChatSession{ChatSession::Kind::play, {kWelcome}, false}});
  // Answers by the token it is sent instead of by turn, because two checks overlap and their order
  // is not fixed.
  h.identity.on("GET", "/oauth2/validate", [](const RecordedRequest& request) {
    if (request.header("Authorization") == "OAuth newaccess") return json_answer(fixture("validate.json"));
    return json_answer(R"({"status":401,"message":"invalid access token"})", 401);
  });
  // Atomic because the fake server may call the handler on another thread than the test's.
  std::atomic<int> renewals{0};
  h.identity.on("POST", "/oauth2/token", [&renewals](const RecordedRequest& request) {
    // The count goes up just for requests with the old refresh token, since the second half is
    // skipped for others. The first such request succeeds and each later one is refused.
    if (request.body.find("refresh_token=r1") == std::string::npos || renewals++ > 0) {
      return json_answer(R"({"status":400,"message":"Invalid refresh token"})", 400);
    }
    auto answer = json_answer(R"({"access_token":"newaccess","refresh_token":"r2"})");
    // Holds the renewal open, so the other task finds the token expired while the first renewal is
    // still under way and has to wait for its result.
    answer.delay = 200ms;
    return answer;
  });
  h.identity.on("GET", "/helix/users", json_answer(R"({"data":[]})"));
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  auto picture = asio::co_spawn(h.io, client.channel_profile_image(), asio::use_future);
  ASSERT_TRUE(h.wait_until([&] { return picture.wait_for(0s) == std::future_status::ready; }));
  EXPECT_THROW(picture.get(), TwitchError);  // no picture in the fake's answer, but no lost authorization
  ASSERT_TRUE(h.wait_until([&] { return h.last_status() == "Connected to #djnightowl"; }));
  // One request proves that the second task used the first one's result instead of renewing by
  // itself.
  EXPECT_EQ(h.requests_to("/oauth2/token").size(), 1u);
  EXPECT_NE(read_bytes(h.auth_path()).find(R"("refresh_token":"r2")"), std::string::npos);
}

}  // namespace
}  // namespace corvane::twitch

namespace corvane::twitch {
namespace {

TEST(TwitchReplies, BuiltWhenSentAndMergedWhenIdentical) {
  // One reply per window of 30 protocol seconds of 20 ms: 0.6 s between replies. The help
  // reply takes the first turn; the raid's five "!id" wait behind it.
  std::string raid = privmsg("mod=0", "viewer", "!idhelp") + "\r\n";
  for (int i = 0; i < 5; ++i) raid += privmsg("mod=0", "raider" + std::to_string(i), "!id") + "\r\n";
  Harness h({ChatSession{ChatSession::Kind::play, {kWelcome + raid}, false}}, 20ms);
  h.settings.reply_limit = 1;
  h.current = "Now playing: A — First";
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  // The fifth line is the help reply, which uses up the window; from here on the !id replies have
  // to wait.
  ASSERT_TRUE(h.wait_until([&] { return h.lines(0).size() >= 5; }));
  EXPECT_EQ(client.queued_replies().size(), 1u) << "five waiting !id replies are one";
  h.current = "Now playing: B — Second";  // the track changed while the reply waited
  // The text has to name the second track: the queue holds the request, and the reply is built
  // when its turn comes.
  ASSERT_TRUE(h.wait_until([&] { return h.lines(0).size() >= 6; }));
  // Longer than one window of 0.6 s, so a second !id reply would have had time to go out.
  h.wait_until([] { return false; }, 1s);
  auto lines = h.lines(0);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"PRIVMSG #djnightowl :" + std::string(kHelpReply),
                                      "PRIVMSG #djnightowl :Now playing: B — Second"}));
}

TEST(TwitchReplies, ARaidsRepliesOlderThanTheirAgeAreDropped) {
  // Three different commands, so none are merged. The first reply leaves at once and the other two
  // would have to wait 0.6 s, three times the age allowed below.
  std::string raid = privmsg("mod=0", "a", "!id") + "\r\n" + privmsg("mod=0", "b", "!idhelp") + "\r\n" +
                     privmsg("mod=0", "c", "!idprevious") + "\r\n";
  Harness h({ChatSession{ChatSession::Kind::play, {kWelcome + raid}, false}}, 20ms);
  h.settings.reply_limit = 1;
  h.settings.reply_max_age = 200ms;  // shorter than the 0.6 s until the rate allows the next
  h.write_credentials();
  auto& client = h.make();
  h.run(client.startup());
  ASSERT_TRUE(h.wait_until([&] { return h.lines(0).size() >= 5; }));
  // More than three windows, so the rate limit alone would have let both waiting replies out by
  // now.
  h.wait_until([] { return false; }, 2s);
  EXPECT_EQ(h.lines(0).size(), 5u) << "only the first reply went out";
  // Expired replies leave the queue as well, instead of staying there unsent.
  EXPECT_TRUE(client.queued_replies().empty());
}

}  // namespace
}  // namespace corvane::twitch
