// The Discogs endpoints on the real server, against a fake Discogs API and Corvane service.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "support/app_state_access.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace corvane::testing {
namespace {

namespace json = boost::json;
using fakes::FakeHttpServer;
using fakes::json_answer;

// Runs the Discogs routes of a real server over HTTP while two fake servers take the calls it
// makes: one answers searches and releases, the other handles sign-in, the collection and
// disconnecting. The constructor scripts the usual answers; a test may replace one, then sends
// requests and checks both the reply and what the fakes recorded. The server's connection state
// and a temporary folder with its data file are shared within a test. A test that needs a linked
// account first calls connect(), which starts a sign-in and then completes it through the callback
// with the matching token.
class DiscogsRoutesTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the server already exists when these answers are
  // registered. A call it made to a fake while starting would not find them.
  DiscogsRoutesTest() {
    // The callback has to bring back the oauth_token in this address, req-tok, for the sign-in to
    // complete.
    service.on("POST", "/v1/discogs/oauth/start",
               json_answer(R"({"auth_url":"https://web.test/oauth/authorize?oauth_token=req-tok"})"));
    service.on("POST", "/v1/discogs/oauth/exchange", json_answer(R"({"session":"sess-secret-1","username":"crate_digger"})"));
    service.on("POST", "/v1/discogs/disconnect", json_answer("{}"));
    service.on("GET", "/v1/discogs/collection", json_answer(R"({"username":"crate_digger","releases":[]})"));
    discogs_api.on("GET", "/database/search", json_answer(R"({"results":[{"id":5,"title":"Found"}]})"));
    // The raw string needs the delimiter j because the artist name contains a parenthesis followed
    // by a quote, which would end a plain raw string early.
    discogs_api.on("GET", "/releases/*", json_answer(R"j({"title":"Schwarzlicht EP","artists":[{"name":"Nachtfalter (2)"}]})j"));
  }

  // Called from the initialiser of server, so it may use just the members declared above that one:
  // here dir and the two fakes.
  TestServerOptions options() {
    TestServerOptions o;
    o.config.discogs_api_url = discogs_api.url();
    o.config.discogs_web_url = "https://web.test";
    o.config.api_base = service.url();
    // The tests look for discogs-auth.json in this same folder, so moving the data file means
    // changing those checks as well.
    o.data_file = dir / "track-history.json";
    return o;
  }

  // A failed ASSERT here leaves this helper but not the test that called it: the failure is
  // recorded and the caller runs on. The assertions also require the helper to return void.
  void connect() {
    ASSERT_EQ(server.post("/api/discogs/connect").status, 200);
    ASSERT_EQ(server.get("/api/discogs/callback?oauth_token=req-tok&oauth_verifier=v").status, 302);
  }

  json::object state() { return server.get("/api/state").json().as_object(); }

  // The order matters: server is built last because options() needs the folder and both addresses,
  // and it is destroyed first, while the fakes it calls and the folder it writes to still exist.
  TempDir dir;
  FakeHttpServer discogs_api;
  FakeHttpServer service;
  TestServer server{options()};
};

TEST_F(DiscogsRoutesTest, ConnectCallbackAndDisconnect) {
  auto started = server.post("/api/discogs/connect");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), json::parse(R"({"auth_url":"https://web.test/oauth/authorize?oauth_token=req-tok",
      "discogs":{"configured":true,"connected":false,"username":"","status":"Not connected"}})"));
  std::string port = std::to_string(server.port());
  EXPECT_EQ(json::parse(service.requests().back().body).at("callback_url").as_string(),
            "http://127.0.0.1:" + port + "/api/discogs/callback");
  // Connecting again under another host name must give a callback address with that name, so the
  // browser returns to the host it started from. The fake hands out req-tok both times, so the
  // callback further down still matches.
  server.post("/api/discogs/connect", "", CallOptions{{}, "localhost:" + port});
  EXPECT_EQ(json::parse(service.requests().back().body).at("callback_url").as_string(), "http://localhost:" + port + "/api/discogs/callback");

  // One target lacks the verifier, one has an empty token and one has neither. None of them may
  // use up the pending sign-in, which is completed further down.
  for (const char* target : {"/api/discogs/callback?oauth_token=req-tok", "/api/discogs/callback?oauth_token=&oauth_verifier=v",
                             "/api/discogs/callback"}) {
    auto refused = server.get(target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(refused.body, "Discogs did not return an authorization code");
  }
  // Both parameters are present, but stale is not the token that was handed out. The refusal is a
  // 502 rather than a 400, and req-tok must stay usable after it.
  auto expired = server.get("/api/discogs/callback?oauth_token=stale&oauth_verifier=v");
  EXPECT_EQ(expired.status, 502);
  EXPECT_EQ(expired.body, "This Discogs connection request has expired. Start it again.");

  auto finished = server.get("/api/discogs/callback?oauth_token=req-tok&oauth_verifier=v");
  EXPECT_EQ(finished.status, 302);
  EXPECT_EQ(finished.header("Location"), "/?discogs=connected#discogs");
  auto snapshot = server.get("/api/state");
  EXPECT_EQ(snapshot.json().at("discogs").at("status"), "Connected as crate_digger");
  // The page reads this snapshot, so the session from the exchange must not appear in it.
  // Searching for the prefix catches a shortened copy too.
  EXPECT_EQ(snapshot.body.find("sess-secret"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "discogs-auth.json"));

  auto ended = server.post("/api/discogs/disconnect");
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.json(), json::parse(R"({"discogs":{"configured":true,"connected":false,"username":"","status":"Not connected"}})"));
  // The last request the service saw is the disconnect, and it must still carry the session. The
  // server therefore has to send it before forgetting the session and deleting the file.
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer sess-secret-1");
  EXPECT_FALSE(std::filesystem::exists(dir / "discogs-auth.json"));
}

TEST_F(DiscogsRoutesTest, CallbackOnlyCompletesAConnectionStartedHereAsANavigation) {
  // Another page's <img src=".../api/discogs/callback?..."> must not swap the session.
  auto unasked = server.get("/api/discogs/callback?oauth_token=attacker&oauth_verifier=v");
  // No sign-in has been started at this point, so there is no pending token that a callback could
  // match.
  EXPECT_EQ(unasked.status, 502);
  EXPECT_EQ(unasked.body, "This Discogs connection request has expired. Start it again.");
  ASSERT_EQ(server.post("/api/discogs/connect").status, 200);
  struct Case {
    const char* dest;
    int status;
  };
  // Token and verifier are right in these requests, so the 403 can come just from the fetch
  // headers. They describe a callback loaded by another page as an image, frame, script or fetch.
  for (const Case& c : {Case{"image", 403}, Case{"iframe", 403}, Case{"script", 403}, Case{"empty", 403}}) {
    auto embedded = server.get("/api/discogs/callback?oauth_token=req-tok&oauth_verifier=v",
                               CallOptions{{{"Sec-Fetch-Dest", c.dest}, {"Sec-Fetch-Site", "cross-site"}}, ""});
    EXPECT_EQ(embedded.status, c.status) << c.dest;
  }
  // The refused requests must neither connect the account nor consume the token, because the
  // navigation below succeeds with the same one.
  EXPECT_EQ(state().at("discogs").at("connected"), false);
  auto navigated = server.get("/api/discogs/callback?oauth_token=req-tok&oauth_verifier=v",
                              CallOptions{{{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", "cross-site"},
                                           {"Sec-Fetch-Mode", "navigate"}}, ""});
  EXPECT_EQ(navigated.status, 302) << "Discogs sends the browser back: a cross-site navigation";
  EXPECT_EQ(state().at("discogs").at("connected"), true);
}

TEST_F(DiscogsRoutesTest, OtherSitesCannotReadTheApi) {
  connect();
  auto reads = {"/api/discogs/search?q=nachtfalter", "/api/discogs/collection", "/api/discogs/releases/5",
                "/api/state", "/api/diagnostics", "/api/backup.json", "/api/history/export.csv"};
  // Browsers send same-site for a different origin on the same site, such as another port on the
  // same host, so it has to be refused just like cross-site.
  for (const char* site : {"cross-site", "same-site"}) {
    for (const char* target : reads) {
      auto refused = server.get(target, CallOptions{{{"Sec-Fetch-Site", site}}, ""});
      EXPECT_EQ(refused.status, 403) << site << " " << target;
      EXPECT_EQ(refused.body, "Requests from other web sites are not allowed");
    }
  }
  // Search and release are the targets in the list that would call this fake; the refusal has to
  // come before that call is made.
  EXPECT_EQ(discogs_api.requests().size(), 0u) << "no refused read reached Discogs";
  // Browsers send none when the user opens an address directly, for example by typing it. An empty
  // value must be let through as well.
  for (const char* site : {"same-origin", "none", ""}) {
    EXPECT_EQ(server.get("/api/discogs/search?q=nachtfalter", CallOptions{{{"Sec-Fetch-Site", site}}, ""}).status, 200)
        << site;
  }
  // The pages stay reachable from a link on another site.
  EXPECT_EQ(server.get("/", CallOptions{{{"Sec-Fetch-Site", "cross-site"}}, ""}).status, 200);
}

TEST_F(DiscogsRoutesTest, ADisconnectDuringTheExchangeIsNotUndone) {
  auto slow = json_answer(R"({"session":"sess-secret-1","username":"crate_digger"})");
  // Holding the answer back for 600 ms leaves time for the disconnect to arrive while the callback
  // is still waiting for its session.
  slow.delay = std::chrono::milliseconds(600);
  service.on("POST", "/v1/discogs/oauth/exchange", slow);
  ASSERT_EQ(server.post("/api/discogs/connect").status, 200);
  unsigned short port = server.port();
  // The callback blocks until the exchange answers, so it runs on its own thread. It captures the
  // port by value and does not touch the fixture.
  auto callback = std::async(std::launch::async, [port] {
    return http_call(port, "GET", "/api/discogs/callback?oauth_token=req-tok&oauth_verifier=v");
  });
  auto exchange_sent = [&] {
    for (const auto& request : service.requests()) {
      if (request.path == "/v1/discogs/oauth/exchange") return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!exchange_sent() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this check the disconnect could arrive before the exchange had begun, and the test
  // would pass without trying the overlap.
  ASSERT_TRUE(exchange_sent());
  EXPECT_EQ(server.post("/api/discogs/disconnect").status, 200);
  // get() waits for the delayed exchange to end. The session it brings must be dropped: the
  // callback fails, and neither the state nor the disk shows a connection.
  auto late = callback.get();
  EXPECT_EQ(late.status, 502);
  EXPECT_EQ(state().at("discogs").at("connected"), false);
  EXPECT_FALSE(std::filesystem::exists(dir / "discogs-auth.json"));
}

TEST_F(DiscogsRoutesTest, ServiceFailureOnConnectIs502) {
  // Replaces the answer from the constructor. The service's 503 becomes a 502 to the browser,
  // while the text of its error field is passed on unchanged.
  service.on("POST", "/v1/discogs/oauth/start", json_answer(R"({"error":"Service paused"})", 503));
  auto refused = server.post("/api/discogs/connect");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "Service paused");
}

TEST_F(DiscogsRoutesTest, SearchAndRelease) {
  // One letter, three encoded spaces and a missing parameter are all refused, and the check after
  // the loop shows that Discogs was not asked.
  for (const char* target : {"/api/discogs/search?q=a", "/api/discogs/search?q=%20%20%20", "/api/discogs/search"}) {
    auto refused = server.get(target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(refused.body, "Enter an artist, track, label or catalogue number");
  }
  EXPECT_TRUE(discogs_api.requests().empty());

  auto found = server.get("/api/discogs/search?q=%20Schwarzlicht%20");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json().at("results").as_array()[0].at("url"), "https://web.test/release/5");
  EXPECT_EQ(discogs_api.requests().at(0).query.at(0), (std::pair<std::string, std::string>{"q", "Schwarzlicht"}));

  // A 429 from Discogs reaches the browser as a 502 with the server's own wording. The search text
  // differs from the earlier one, so an answer kept from that search could not hide the 429.
  discogs_api.on("GET", "/database/search", json_answer(R"({"message":"You are making requests too quickly."})", 429));
  auto busy = server.get("/api/discogs/search?q=other");
  EXPECT_EQ(busy.status, 502);
  EXPECT_EQ(busy.body, "Discogs is busy. Wait one minute, then search again.");

  auto release = server.get("/api/discogs/releases/17340261");
  ASSERT_EQ(release.status, 200) << release.body;
  // Discogs numbers artists who share a name; the fake sends "Nachtfalter (2)" and the number must
  // be gone here.
  EXPECT_EQ(release.json().at("artist"), "Nachtfalter");
  EXPECT_EQ(discogs_api.requests().back().path, "/releases/17340261");
  auto invalid = server.get("/api/discogs/releases/abc");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "Choose a valid Discogs release");
}

TEST_F(DiscogsRoutesTest, CollectionPages) {
  auto not_connected = server.get("/api/discogs/collection");
  EXPECT_EQ(not_connected.status, 502);
  EXPECT_EQ(not_connected.body, "Connect your Discogs account first");

  connect();
  // Drops the sign-in requests so that the count below covers collection calls alone.
  service.clear_requests();
  // Pages 0 and -4 both count as page 1, so the first asks the service and the second is answered
  // from the cache. Page 3 is new, which makes two requests for three reads.
  for (const char* target : {"/api/discogs/collection?page=0", "/api/discogs/collection?page=-4", "/api/discogs/collection?page=3"}) {
    auto page = server.get(target);
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_EQ(page.json(), json::parse(R"({"username":"crate_digger","releases":[]})"));
  }
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);  // page 1 once, then from the cache
  EXPECT_EQ(requests[0].query, (net::Params{{"page", "1"}}));
  EXPECT_EQ(requests[1].query, (net::Params{{"page", "3"}}));

  // A number below the range is moved to page 1, but text that is not a number is refused.
  auto word = server.get("/api/discogs/collection?page=two");
  EXPECT_EQ(word.status, 400);
  EXPECT_EQ(word.body, "Choose a valid collection page");
}

TEST_F(DiscogsRoutesTest, ApplyToTheCurrentTrackAndTheLibrary) {
  // The release id is sent as a string here and as a number in the saved-track test; both forms
  // must be accepted.
  json::object body{{"artist", "Nachtfalter"}, {"title", "Schwarzlicht"}, {"release_id", "17340261"},
                    {"label", "Tiefsee"},      {"catno", "TST 007"},        {"year", "2021"},
                    {"artwork", "https://img.test/cover.jpg"}};
  auto applied = server.post_json("/api/discogs/apply", body);
  ASSERT_EQ(applied.status, 200) << applied.body;
  json::object snapshot = applied.json().as_object();
  EXPECT_EQ(snapshot.at("status"), "Current track corrected from Discogs");
  ASSERT_EQ(snapshot.at("vinyl_library").as_array().size(), 1u);
  EXPECT_EQ(snapshot.at("vinyl_library").as_array()[0].at("discogs_url"), "https://web.test/release/17340261");
  // The lambda returns the track by value, so the checks below work on a copy and not on the
  // server's live state.
  auto track = server.on_loop([this] { return server.app().state().track(); });
  EXPECT_EQ(track.at("source"), "discogs");
  EXPECT_EQ(track.at("discogs_year"), "2021");

  body["release_id"] = "seventeen";
  auto refused = server.post_json("/api/discogs/apply", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Choose a valid Discogs release");
  // The library still holds the one record from the first call, so a refused release id must not
  // leave a partial entry.
  EXPECT_EQ(state().at("vinyl_library").as_array().size(), 1u);

  EXPECT_EQ(server.post("/api/discogs/apply", "not json").status, 500);
}

TEST_F(DiscogsRoutesTest, ApplyToASavedTrack) {
  server.on_loop([this] {
    // Puts a set with one track straight into the state. Sets are held as pointers to const
    // objects, so a correction has to put a new object in place of this one.
    core::AppStateTestAccess::saved_sets(server.app().state()).push_back(std::make_shared<const boost::json::object>(
        json::object{{"id", 1}, {"name", "Set"}, {"tracks", json::array{json::object{{"id", 2}, {"artist", "A"}, {"title", "B"}}}}}));
    return 0;
  });
  // With target set to saved, set_id and track_id pick the entry to correct: track 2 of set 1, the
  // one added above.
  json::object body{{"artist", "Nachtfalter"}, {"title", "Tiefgarage"}, {"release_id", 9}, {"target", "saved"},
                    {"set_id", 1},             {"track_id", 2}};
  auto applied = server.post_json("/api/discogs/apply", body);
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto saved = applied.json().at("saved_sets").as_array()[0].at("tracks").as_array()[0];
  EXPECT_EQ(saved.at("title"), "Tiefgarage");
  EXPECT_EQ(saved.at("discogs_release_id"), 9);
  EXPECT_EQ(applied.json().at("status"), "Saved track corrected from Discogs");

  // Set 1 exists but has no track 3, so this reaches the lookup of the track and not that of the
  // set.
  body["track_id"] = 3;
  auto missing = server.post_json("/api/discogs/apply", body);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "That saved track no longer exists");
}

}  // namespace
}  // namespace corvane::testing
