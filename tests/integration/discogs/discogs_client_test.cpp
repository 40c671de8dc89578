// DiscogsClient against a fake Discogs API and a fake Corvane service on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fstream>
#include <sys/stat.h>

#include "discogs/discogs_client.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/fake_clock.hpp"
#include "support/run_to_completion.hpp"
#include "support/test_files.hpp"
#include "support/temp_dir.hpp"

namespace corvane::discogs {
namespace {

namespace asio = boost::asio;
using fakes::FakeHttpServer;
using fakes::json_answer;
using fakes::text_answer;

using corvane::testing::run_to_completion;

using corvane::testing::read_bytes;

std::string fixture(const std::string& name) { return corvane::testing::test_data("discogs/" + name); }

// A port on which nothing listens.
unsigned short closed_port() {
  // Port 0 yields a free port; the acceptor closes on return, so the number is left with no
  // listener.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Runs the task and gives the text of its DiscogsError. An exception of another type passes
// through and fails the test, and a task that succeeds gives a text no expected failure equals.
template <typename T>
std::string failure_of(asio::awaitable<T> task) {
  try {
    run_to_completion(std::move(task));
  } catch (const DiscogsError& error) {
    return error.what();
  }
  return "(no failure)";
}

// Each test gets its own two servers, clock, folder and session file. A second client over the
// same auth_path stands for a restarted program.
class DiscogsClientTest : public ::testing::Test {
 protected:
  // The default service address ends in a slash while the rules expect paths such as
  // /v1/discogs/oauth/start, so a client that doubled the slash would get a 404.
  DiscogsOptions options(std::string service_url = {}) {
    return DiscogsOptions{service_url.empty() ? service.url() + "/" : service_url, discogs_api.url(), "https://web.test",
                          std::chrono::milliseconds(2000)};
  }
  std::unique_ptr<DiscogsClient> make_client(std::string service_url = {}) {
    return std::make_unique<DiscogsClient>(options(std::move(service_url)), auth_path, clock);
  }
  void write_session(const std::string& text) { std::ofstream(auth_path) << text; }
  // The DJ's way: a connection started here, then completed by the callback.
  void connect(DiscogsClient& client, const char* username = "crate_digger") {
    // The token in this link becomes the pending one, so finish_connect below must be given the
    // same tok.
    service.on("POST", "/v1/discogs/oauth/start", json_answer(R"({"auth_url":"https://web.test/oauth/authorize?oauth_token=tok"})"));
    run_to_completion(client.begin_connect("http://127.0.0.1:9/api/discogs/callback"));
    service.on("POST", "/v1/discogs/oauth/exchange",
               json_answer(json::serialize(json::object{{"session", "sess-secret-1"}, {"username", username}})));
    run_to_completion(client.finish_connect("tok", "ver"));
  }

  FakeHttpServer discogs_api;
  FakeHttpServer service;
  testing::FakeClock clock;
  testing::TempDir dir;
  // Declared after dir, which its initializer uses: members are set up in the order of
  // declaration.
  std::filesystem::path auth_path = dir / "discogs-auth.json";
};

// Pins the cache's key and its life of 600 seconds. The query is compared trimmed and without
// regard to case, and a hit does not extend the life.
TEST_F(DiscogsClientTest, SearchIsShapedAndCachedByFoldedQuery) {
  discogs_api.on("GET", "/database/search", json_answer(fixture("search-results.json")));
  auto client = make_client();

  json::object result = run_to_completion(client->search("Schwarzlicht"));
  ASSERT_EQ(result.at("results").as_array().size(), 3u);
  EXPECT_EQ(result.at("results").as_array()[0].at("url"), "https://web.test/release/17340261");

  auto requests = discogs_api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, (net::Params{{"q", "Schwarzlicht"}, {"type", "release"}, {"per_page", "12"}, {"page", "1"}}));
  EXPECT_EQ(requests[0].header("User-Agent"), USER_AGENT);
  EXPECT_EQ(requests[0].header("Authorization"), "");

  clock.advance(599);
  EXPECT_EQ(run_to_completion(client->search("  SCHWARZLICHT ")), result);
  EXPECT_EQ(discogs_api.requests().size(), 1u);

  // 601 seconds after the first search, but only 2 after the hit: a new request shows that the
  // life runs from the fetch.
  clock.advance(2);
  run_to_completion(client->search("schwarzlicht"));
  EXPECT_EQ(discogs_api.requests().size(), 2u);
}

// Both services know the program by one fixed product token, whatever the program version.
TEST_F(DiscogsClientTest, BothServicesReceiveTheFixedProductToken) {
  discogs_api.on("GET", "/releases/*", json_answer(fixture("release.json")));
  service.on("POST", "/v1/discogs/oauth/start", json_answer(R"({"auth_url":"https://web.test/oauth/authorize?oauth_token=t"})"));
  auto client = make_client();
  run_to_completion(client->release(17340261));
  run_to_completion(client->begin_connect("http://127.0.0.1:9/api/discogs/callback"));
  // Written out instead of using USER_AGENT, so a change to that constant fails here.
  const std::string expected = "CorvaneLive/0.1.32 +https://corvane.app";
  EXPECT_EQ(discogs_api.requests().at(0).header("User-Agent"), expected);
  EXPECT_EQ(service.requests().at(0).header("User-Agent"), expected);
}

TEST_F(DiscogsClientTest, DiscogsFailuresCarryTheirText) {
  auto client = make_client();
  // The text depends on more than the status. Both 429 rows give the same advice whatever the
  // body. In the 5xx rows a JSON answer gives its message, or the status number without one; other
  // content types give the raw body, cut to 240 characters, even if it happens to be JSON.
  struct Case {
    fakes::ScriptedResponse answer;
    std::string failure;
  } cases[] = {
      {json_answer(fixture("error-429.json"), 429), "Discogs is busy. Wait one minute, then search again."},
      {text_answer("slow down", 429), "Discogs is busy. Wait one minute, then search again."},
      {json_answer(fixture("error-404.json"), 404), "Release not found."},
      {json_answer(R"({"detail":"x"})", 503), "Discogs returned 503"},
      {json_answer(R"({"message":"not json"})", 500), "not json"},
      {text_answer(std::string(300, 'x'), 502), std::string(240, 'x')},
      {fakes::ScriptedResponse{500, "text/html", R"({"message":"html"})", {}, {}}, R"({"message":"html"})"},
  };
  int id = 1;
  for (const auto& c : cases) {
    // Replaces the rule of the case before. The ids run from 1 to 7, so no case asks again for an
    // earlier release.
    discogs_api.on("GET", "/releases/*", c.answer);
    EXPECT_EQ(failure_of(client->release(id++)), c.failure);
  }
  // Failures are never cached.
  discogs_api.on("GET", "/releases/*", json_answer(fixture("release.json")));
  // Id 1 failed in the first case, so this succeeds only if that failure was not kept.
  EXPECT_EQ(run_to_completion(client->release(1)).at("title"), "Schwarzlicht EP");
}

// The life is 86,400 seconds: the request at 86,399 is answered from the cache, the one at 86,401
// is not.
TEST_F(DiscogsClientTest, ReleaseIsCachedForADay) {
  discogs_api.on("GET", "/releases/17340261", json_answer(fixture("release.json")));
  auto client = make_client();
  json::object details = run_to_completion(client->release(17340261));
  EXPECT_EQ(details.at("artist"), "Nachtfalter, Mira Kessel");
  clock.advance(86'399);
  run_to_completion(client->release(17340261));
  EXPECT_EQ(discogs_api.requests().size(), 1u);
  clock.advance(2);
  run_to_completion(client->release(17340261));
  EXPECT_EQ(discogs_api.requests().size(), 2u);
}

// The fake answers after 1500 ms and this client waits 200 ms. make_client allows 2000 ms, which
// the answer would meet, so the client is built directly.
TEST_F(DiscogsClientTest, SlowAnswerFailsWithTheClientsText) {
  auto answer = json_answer("{}");
  answer.delay = std::chrono::milliseconds(1500);
  discogs_api.on("GET", "/releases/*", answer);
  DiscogsOptions fast = options();
  fast.timeout = std::chrono::milliseconds(200);
  DiscogsClient client(fast, auth_path, clock);
  // Only the kind of failure is pinned: failure_of catches DiscogsError alone, so the time-out has
  // to arrive as one.
  EXPECT_NE(failure_of(client.release(1)), "(no failure)");
}

// Follows one connection from its start through the exchange and the saved file to a restart. The
// request counts show which steps reached the service.
TEST_F(DiscogsClientTest, ConnectsThroughTheService) {
  service.on("POST", "/v1/discogs/oauth/start",
             json_answer(R"({"auth_url":"https://web.test/oauth/authorize?a=1&oauth_token=req-tok"})"));
  service.on("POST", "/v1/discogs/oauth/exchange", json_answer(R"({"session":"sess-secret-1","username":"crate_digger"})"));
  auto client = make_client();
  EXPECT_EQ(client->public_status(),
            (json::object{{"configured", true}, {"connected", false}, {"username", ""}, {"status", "Not connected"}}));

  // The token is the second parameter of the link, so the client has to find it by name.
  EXPECT_EQ(run_to_completion(client->begin_connect("http://127.0.0.1:9/api/discogs/callback")),
            "https://web.test/oauth/authorize?a=1&oauth_token=req-tok");
  auto start = service.requests().at(0);
  EXPECT_EQ(json::parse(start.body), (json::object{{"callback_url", "http://127.0.0.1:9/api/discogs/callback"}}));
  EXPECT_EQ(start.header("User-Agent"), USER_AGENT);
  EXPECT_EQ(start.header("Authorization"), "");

  // A token other than the pending one is refused and the pending request stays.
  EXPECT_EQ(failure_of(client->finish_connect("other", "ver")),
            "This Discogs connection request has expired. Start it again.");
  // Still one: the wrong token is refused before the service is asked.
  EXPECT_EQ(service.requests().size(), 1u);
  run_to_completion(client->finish_connect("req-tok", "ver"));
  EXPECT_EQ(json::parse(service.requests().at(1).body), (json::object{{"oauth_token", "req-tok"}, {"oauth_verifier", "ver"}}));

  EXPECT_EQ(client->public_status(), (json::object{{"configured", true},
                                                   {"connected", true},
                                                   {"username", "crate_digger"},
                                                   {"status", "Connected as crate_digger"}}));
  // Compared byte for byte, so the order of the keys and the lack of spaces are pinned too.
  EXPECT_EQ(read_bytes(auth_path), R"({"session":"sess-secret-1","username":"crate_digger"})");
  struct stat info {};
  ASSERT_EQ(::stat(auth_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "discogs-auth.tmp"));

  // After a restart the session is read back; with no connection pending, a callback
  // (one another page made up) is refused and the session stays.
  auto restarted = make_client();
  EXPECT_TRUE(restarted->connected());
  EXPECT_EQ(restarted->username(), "crate_digger");
  EXPECT_EQ(failure_of(restarted->finish_connect("whatever", "ver")),
            "This Discogs connection request has expired. Start it again.");
  EXPECT_EQ(service.requests().size(), 2u) << "no exchange for a callback nobody started";
  EXPECT_EQ(read_bytes(auth_path), R"({"session":"sess-secret-1","username":"crate_digger"})");
}

// Each rule replaces the one before, so the failures come in turn: unusable links first, then
// error statuses, and at the end an exchange that yields no session.
TEST_F(DiscogsClientTest, ConnectFailures) {
  auto client = make_client();
  service.on("POST", "/v1/discogs/oauth/start", json_answer(R"({"auth_url":""})"));
  EXPECT_EQ(failure_of(client->begin_connect("http://x/cb")), "The Corvane service did not return an authorization link");
  // The link does contain oauth_token=x, so having a token is not enough; its scheme is refused.
  service.on("POST", "/v1/discogs/oauth/start", json_answer(R"({"auth_url":"javascript:alert(1)//oauth_token=x"})"));
  EXPECT_EQ(failure_of(client->begin_connect("http://x/cb")), "The Corvane service did not return an authorization link");
  // An error answer gives its error text if it has one, then the plain body, and for an empty
  // object the status number.
  service.on("POST", "/v1/discogs/oauth/start", json_answer(R"({"error":"Discogs is down"})", 503));
  EXPECT_EQ(failure_of(client->begin_connect("http://x/cb")), "Discogs is down");
  service.on("POST", "/v1/discogs/oauth/start", text_answer("<h1>Bad gateway</h1>", 502));
  EXPECT_EQ(failure_of(client->begin_connect("http://x/cb")), "<h1>Bad gateway</h1>");
  service.on("POST", "/v1/discogs/oauth/start", json_answer("{}", 500));
  EXPECT_EQ(failure_of(client->begin_connect("http://x/cb")), "Corvane service returned 500");

  write_session(R"({"session":"old-session","username":"old"})");
  auto connected = make_client();
  service.on("POST", "/v1/discogs/oauth/start", json_answer(R"({"auth_url":"https://web.test/oauth/authorize?oauth_token=t"})"));
  run_to_completion(connected->begin_connect("http://x/cb"));
  service.on("POST", "/v1/discogs/oauth/exchange", json_answer(R"({"username":"someone"})"));
  EXPECT_EQ(failure_of(connected->finish_connect("t", "v")), "The Corvane service did not create a Discogs session");
  EXPECT_FALSE(connected->connected());
  EXPECT_EQ(read_bytes(auth_path), R"({"session":"old-session","username":"old"})");
}

// Opening a client must not rewrite or delete a file it cannot use: the text is read back
// unchanged after each one.
TEST_F(DiscogsClientTest, UnusableSessionFilesCountAsNotConnected) {
  for (const char* text : {"not json", "[1,2]", R"({"session":null,"username":5})", ""}) {
    write_session(text);
    EXPECT_FALSE(make_client()->connected()) << text;
    EXPECT_EQ(read_bytes(auth_path), text);
  }
  // A session alone is enough; without a username the status leaves out the name.
  write_session(R"({"session":"s"})");
  EXPECT_EQ(make_client()->public_status().at("status"), "Connected");
}

TEST_F(DiscogsClientTest, DisconnectForgetsTheSessionEvenWhenTheServiceIsUnreachable) {
  write_session(R"({"session":"sess-secret-1","username":"crate_digger"})");
  // Nothing listens here, so the request cannot succeed; disconnect() must still finish without
  // throwing and remove the file.
  auto client = make_client("http://127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_TRUE(client->connected());
  run_to_completion(client->disconnect());
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(client->username(), "");
  EXPECT_FALSE(std::filesystem::exists(auth_path));
  run_to_completion(client->disconnect());  // a second time: no file, no request, no failure
}

TEST_F(DiscogsClientTest, DisconnectTellsTheService) {
  write_session(R"({"session":"sess-secret-1","username":"crate_digger"})");
  service.on("POST", "/v1/discogs/disconnect", json_answer("{}", 500));
  auto client = make_client();
  run_to_completion(client->disconnect());
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The session must be sent with the request, so it may be dropped only once the request has been
  // built.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sess-secret-1");
  EXPECT_FALSE(client->connected());
}

TEST_F(DiscogsClientTest, CollectionPagesComeFromTheServiceWithTheSession) {
  auto client = make_client();
  EXPECT_EQ(failure_of(client->collection(1)), "Connect your Discogs account first");
  EXPECT_TRUE(service.requests().empty());

  connect(*client);
  // Drops the two requests made by connect(), so the counts below are for the collection alone.
  service.clear_requests();
  // The username has spaces around it: the reply keeps them, while the client's own name and the
  // saved file have it trimmed.
  const std::string page = R"({"username":" renamed_digger ","pagination":{"page":2,"pages":3},"releases":[{"id":1}]})";
  service.on("GET", "/v1/discogs/collection", json_answer(page));
  json::object reply = run_to_completion(client->collection(2));
  EXPECT_EQ(reply, json::parse(page));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, (net::Params{{"page", "2"}}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sess-secret-1");
  EXPECT_EQ(client->username(), "renamed_digger");
  EXPECT_EQ(read_bytes(auth_path), R"({"session":"sess-secret-1","username":"renamed_digger"})");

  // Pages live for 300 seconds, counted from the fetch: 299 is a hit, 301 is not.
  clock.advance(299);
  run_to_completion(client->collection(2));
  EXPECT_EQ(service.requests().size(), 1u);
  clock.advance(2);
  run_to_completion(client->collection(2));
  EXPECT_EQ(service.requests().size(), 2u);

  // Page 3 was not fetched before, so the request reaches the service and its 401 instead of the
  // cache.
  service.on("GET", "/v1/discogs/collection", json_answer(R"({"error":"Session expired"})", 401));
  EXPECT_EQ(failure_of(client->collection(3)), "Session expired");
  EXPECT_TRUE(client->connected());
}

TEST_F(DiscogsClientTest, SessionNeverShowsInTheStatus) {
  auto client = make_client();
  connect(*client);
  // Looks for the start of the session only, so a shortened copy would be found as well.
  EXPECT_EQ(json::serialize(client->public_status()).find("sess-secret"), std::string::npos);
}

}  // namespace
}  // namespace corvane::discogs
