// The Twitch endpoints and the Twitch-picture interval logo on the real server.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>

#include "fakes/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/log.hpp"

namespace corvane::server {
namespace {

using fakes::json_answer;
using fakes::ScriptedResponse;

// Root passes every permission check; without these capabilities in the calling thread the
// folder's mode counts for it too. Harmless when the capabilities are not held.
void set_permission_override(bool on) {
  // Pid 0 in the header means the calling thread, so this has to run on the very thread whose file
  // access should change. Version 3 of the interface splits every capability set into two 32-bit
  // words, hence the array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data.data()), 0);
  // A capability's number picks the word and then the bit: CAP_DAC_OVERRIDE is 1, giving word 0
  // and bit value 2; CAP_DAC_READ_SEARCH is 2, giving word 0 and bit value 4.
  for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    auto& word = data[cap / 32];
    std::uint32_t bit = 1u << (cap % 32);
    // Switching on raises just what the permitted set still holds, since capset refuses an
    // effective bit that is not permitted. Switching off leaves the permitted set alone, which is
    // what lets a later call switch it back on.
    word.effective = on ? (word.effective | (word.permitted & bit)) : (word.effective & ~bit);
  }
  ASSERT_EQ(::syscall(SYS_capset, &header, data.data()), 0);
}

// A server that starts out already linked to a channel, with a fake standing in for Twitch's web
// addresses. The members are destroyed in reverse order, so the server goes first, while the
// folder and the fake it was given still exist.
struct LinkedServer {
  LinkedServer() {
    util::set_stderr_logging(false);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before the server is built.
    std::ofstream(dir / "twitch-auth.json")
        << R"({"channel":"djnightowl","username":"nightowlbot","access_token":"a1","refresh_token":"r1"})";
    std::ifstream validate(std::string(CORVANE_TEST_DATA) + "/twitch/validate.json");
    std::string body((std::istreambuf_iterator<char>(validate)), std::istreambuf_iterator<char>());
    twitch.on("GET", "/oauth2/validate", json_answer(body));
    // The picture's address points back at the fake, whose URL is known at run time, so the JSON
    // is put together here; a test scripts /pic to choose the picture.
    twitch.on("GET", "/helix/users",
              json_answer(R"({"data":[{"profile_image_url":")" + twitch.url() + R"(/pic"}]})"));
    testing::TestServerOptions options;
    options.config.twitch_client_id = "x4k9c2m7q1w8e5r3t6y0u2i9o4p7a1";
    options.config.twitch_id_url = twitch.url();
    options.config.twitch_api_url = twitch.url();
    options.config.twitch_chat_url = "ws://127.0.0.1:1";  // nobody listens: the chat task keeps retrying
    options.data_file = dir / "track-history.json";
    server = std::make_unique<testing::TestServer>(std::move(options));
  }
  fakes::FakeHttpServer twitch;
  testing::TempDir dir;
  std::unique_ptr<testing::TestServer> server;
};

TEST(TwitchRoutes, ConnectRefusesABadChannelAndDisconnectForgets) {
  LinkedServer s;
  // A one-letter name is refused, and the link file that LinkedServer wrote must still be gone
  // afterwards.
  auto refused = s.server->post("/api/twitch/connect", R"({"channel":"a"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Enter a valid Twitch channel name");
  EXPECT_FALSE(std::filesystem::exists(s.dir / "twitch-auth.json"));

  // A well-formed name gets as far as asking for a device code; the message in that refusal has to
  // reach the caller word for word.
  s.twitch.on("POST", "/oauth2/device", json_answer(R"({"status":400,"message":"invalid client"})", 400));
  auto start = s.server->post("/api/twitch/connect", R"({"channel":"DJNightOwl"})");
  EXPECT_EQ(start.status, 400);
  EXPECT_EQ(start.body, "invalid client");

  auto gone = s.server->post("/api/twitch/disconnect");
  EXPECT_EQ(gone.status, 200);
  auto state = boost::json::parse(gone.body).as_object();
  EXPECT_EQ(state.at("twitch").as_object().at("status").as_string(), "Not connected");
}

TEST(TwitchRoutes, ProfilePictureBecomesTheIntervalLogo) {
  LinkedServer s;
  // The body is compared for refusals; the accepted picture leaves it empty and is checked through
  // the state instead.
  struct Case {
    ScriptedResponse picture;
    int status;
    std::string body;
  } cases[] = {
      {ScriptedResponse{200, "image/bmp", "BM\x36\x00\x00\x00", {}, {}}, 502,
       "Twitch returned an unsupported profile picture format"},
      {ScriptedResponse{404, "text/plain", "no", {}, {}}, 502, "Twitch profile picture could not be downloaded"},
      {ScriptedResponse{200, "image/jpeg", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", {}, {}}, 200, ""},
  };
  for (const auto& c : cases) {
    // The same path is scripted anew in every round, so the newest answer has to replace the one
    // before.
    s.twitch.on("GET", "/pic", c.picture);
    auto answer = s.server->post("/api/branding/interval-logo/twitch");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.body, c.body);
      continue;
    }
    auto state = boost::json::parse(answer.body).as_object();
    EXPECT_EQ(state.at("status").as_string(), "Twitch profile picture saved as the interval logo");
    EXPECT_TRUE(std::filesystem::exists(s.dir / "interval-logo"));
    // The picture was announced as image/jpeg but begins with the PNG signature: the stored type
    // must follow the bytes, not the header. The state is read on the server's loop, the thread
    // that works with it.
    EXPECT_EQ(s.server->on_loop([&] { return s.server->app().state().interval_logo_mime(); }), "image/png");
  }

  // A data folder the program may not write to.
  s.twitch.on("GET", "/pic", ScriptedResponse{200, "image/png", std::string("\x89PNG\r\n\x1a\n", 8) + "new", {}, {}});
  // Read and execute without write: files already in the folder can be opened, but no new one can
  // be created there.
  std::filesystem::permissions(s.dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Capabilities belong to a thread, so the switch runs on the server's loop instead of here;
  // dropping them in the test's thread would leave the server's writes unaffected.
  s.server->on_loop([] { set_permission_override(false); });
  auto refused = s.server->post("/api/branding/interval-logo/twitch");
  s.server->on_loop([] { set_permission_override(true); });
  // Both restrictions are lifted before the checks, so that the disconnect below and the folder's
  // removal can write again.
  std::filesystem::permissions(s.dir.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(refused.status, 502);
  // The path in the message is the temporary name of the link file, not of the logo, so the
  // request is expected to stop at saving the link.
  EXPECT_EQ(refused.body, "Cannot create " + (s.dir / "twitch-auth.json.tmp").string() + ": Permission denied");

  // The fake still offers a good picture, so this last refusal can come from nothing but the
  // missing link.
  s.server->post("/api/twitch/disconnect");
  auto unlinked = s.server->post("/api/branding/interval-logo/twitch");
  EXPECT_EQ(unlinked.status, 502);
  EXPECT_EQ(unlinked.body, "Connect Twitch before using its profile picture");
}

}  // namespace
}  // namespace corvane::server
