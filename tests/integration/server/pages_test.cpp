// The pages, static files and the state route through the real application.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/version.hpp"

using corvane::testing::TestServer;

// Drives the application over HTTP and checks what a client can observe: status codes, headers and
// bodies of the pages, static files and JSON routes. Each test starts a server of its own, and the
// tests that enter tracks keep the data file in a temporary folder. The revalidation tests share
// one pattern: take an ETag from a first answer, then send it back in If-None-Match, before and
// after a change, and expect 304 or 200. The order of requests matters there, because a tag
// describes the state at the moment it was handed out.
TEST(Pages, PagesAndStaticFiles) {
  TestServer server;
  auto overlay = server.get("/overlay?v=15");
  EXPECT_EQ(overlay.status, 200);
  EXPECT_EQ(overlay.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(overlay.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(overlay.body.find("<html"), std::string::npos);
  auto index = server.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Cache-Control"), "no-store, no-cache, must-revalidate");

  struct Case {
    const char* target;
    int status;
  };
  // Climbing paths, written plainly or with %2e%2e, expect the same 404 as a file that does not
  // exist, while a folder inside the static tree expects 403.
  const Case cases[] = {
      {"/static/../CMakeLists.txt", 404},  {"/static/%2e%2e/CMakeLists.txt", 404},
      {"/static/css/../../README.md", 404}, {"/static/no-such-file.js", 404},
      {"/static/css", 403},                 {"/static/", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(server.get(c.target).status, c.status) << c.target;
}

TEST(Pages, StaticFilesStayInsideTheirFolder) {
  corvane::testing::TempDir dir;
  std::filesystem::create_directories(dir / "static");
  std::ofstream(dir / "static/app.js") << "export {};";
  std::ofstream(dir / "secret.txt") << "secret";
  // The link's own path lies inside the static folder and its target exists one level up, so a 404
  // can come neither from the spelling of the path nor from a missing file.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "static/link.txt");
  corvane::testing::TestServerOptions options;
  options.static_dir = dir / "static";
  TestServer server(options);
  auto script = server.get("/static/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(server.get("/static/link.txt").status, 404) << "a link must not lead out of the folder";
  // The temporary static folder holds only app.js and the link, so the page behind "/" has no file
  // to be read from.
  EXPECT_EQ(server.get("/").status, 404) << "a missing page file answers 404";
}

// Static files: a tag and a date to revalidate with, 304 for the copy the browser holds,
// gzip for text only when it is accepted, and each encoding with its own tag.
TEST(Pages, StaticFilesRevalidateAndCompress) {
  TestServer server;
  const std::string target = "/static/js/control/main.js";
  // This answer, asked for without extra headers, is the baseline: the rows below reuse its tag
  // and date, and the compressed body is measured against its size.
  auto plain = server.get(target);
  ASSERT_EQ(plain.status, 200);
  std::string etag = plain.header("ETag");
  std::string modified = plain.header("Last-Modified");
  EXPECT_FALSE(etag.empty());
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;
  EXPECT_EQ(plain.header("Cache-Control"), "no-cache");
  EXPECT_EQ(plain.header("Content-Encoding"), "");

  struct Case {
    const char* name;
    corvane::net::Headers headers;
    int status;
    const char* encoding;
  };
  // Each row is one request for the same file. In HTTP, If-None-Match takes precedence over
  // If-Modified-Since, so the fourth row sends a date that alone would earn 304 and still expects
  // 200. In "gzip;q=0" the zero weight means the encoding is refused, although its name appears in
  // the header.
  const Case cases[] = {
      {"the tag held", {{"If-None-Match", etag}}, 304, ""},
      {"the date held", {{"If-Modified-Since", modified}}, 304, ""},
      {"an older tag", {{"If-None-Match", "\"0000\""}}, 200, ""},
      {"an older tag wins over the date", {{"If-None-Match", "\"0000\""}, {"If-Modified-Since", modified}}, 200, ""},
      {"gzip accepted", {{"Accept-Encoding", "gzip, deflate, br"}}, 200, "gzip"},
      {"gzip turned down", {{"Accept-Encoding", "gzip;q=0, deflate"}}, 200, ""},
      {"the plain tag does not stand for the gzip copy", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}}, 200, "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::CallOptions options;
    options.headers = c.headers;
    auto result = server.get(target, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.header("Content-Encoding"), c.encoding);
    if (c.status == 304) EXPECT_TRUE(result.body.empty());
    if (c.status == 200 && std::string(c.encoding) == "gzip") {
      EXPECT_LT(result.body.size(), plain.body.size());
      // Gzip data starts with the bytes 1f 8b, so this proves the body is really compressed and
      // not merely labelled so.
      EXPECT_EQ(result.body.substr(0, 2), std::string("\x1f\x8b", 2));
      EXPECT_NE(result.header("ETag"), etag);
      // The gzip copy's own tag must revalidate too; otherwise browsers that accept gzip would
      // download the file again each time.
      corvane::testing::CallOptions again;
      again.headers = {{"Accept-Encoding", "gzip"}, {"If-None-Match", result.header("ETag")}};
      EXPECT_EQ(server.get(target, again).status, 304);
    }
  }
  // Vary tells caches that the answer depends on Accept-Encoding. Without it a shared cache could
  // hand the gzip copy to a client that did not ask for it.
  corvane::testing::CallOptions zipped;
  zipped.headers = {{"Accept-Encoding", "gzip"}};
  EXPECT_EQ(server.get("/static/img/mark.svg", zipped).header("Vary"), "Accept-Encoding");
}

TEST(Pages, StateRoute) {
  TestServer server;
  auto state = server.get("/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.header("Cache-Control"), "no-store");
  EXPECT_EQ(state.header("Content-Type"), "application/json");
  EXPECT_EQ(state.json().at("app_version"), corvane::util::APP_VERSION.data());
  // A known path with the wrong method answers 405, whereas an unknown path under /api answers
  // 404.
  EXPECT_EQ(server.post("/api/state").status, 405);
  EXPECT_EQ(server.get("/api/nothing").status, 404);
  // HEAD must announce the length GET would send. The comparison holds only while the state
  // serialises to the same size, so nothing may change it between the two requests.
  auto head = corvane::testing::http_call(server.port(), "HEAD", "/api/state");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(state.body.size()));
}

// 304 only while the body would be byte-identical: a change of the live readings, of a list
// and of the rest each give a new tag.
TEST(Pages, ConditionalGetAnswersNotModifiedOnlyWhileUnchanged) {
  corvane::testing::TempDir dir;
  TestServer server({{}, dir / "track-history.json", {}});
  // An empty tag sends no If-None-Match header at all, which makes the request unconditional.
  auto ask = [&](const char* target, const std::string& etag) {
    corvane::testing::CallOptions options;
    if (!etag.empty()) options.headers.emplace_back("If-None-Match", etag);
    return corvane::testing::http_call(server.port(), "GET", target, "", options);
  };
  // Declared outside the loop so that each round posts a new tempo, 121 for /api/live and then 122
  // for /api/state. Repeating a value could leave the readings, and so the tag, unchanged.
  int bpm = 120;
  for (const char* target : {"/api/live", "/api/state"}) {
    SCOPED_TRACE(target);
    auto first = ask(target, "");
    ASSERT_EQ(first.status, 200);
    std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    auto again = ask(target, etag);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("ETag"), etag);
    // If-None-Match may list several tags and one match is enough. The next request sends only the
    // foreign tag and gets the full answer, which shows that the match decides.
    EXPECT_EQ(ask(target, "\"other\", " + etag).status, 304) << "a list of tags";
    EXPECT_EQ(ask(target, "\"other\"").status, 200);

    // The tempo reading changes the live readings only.
    ASSERT_EQ(server.post_json("/api/visualizer", boost::json::object{{"bands", boost::json::array(12, 0.1)}, {"bpm", ++bpm}}).status, 204);
    auto after_reading = ask(target, etag);
    EXPECT_EQ(after_reading.status, 200);
    EXPECT_NE(after_reading.header("ETag"), etag);
    EXPECT_EQ(ask(target, after_reading.header("ETag")).status, 304);

    // A track entered by hand changes the current track and its history entry.
    etag = after_reading.header("ETag");
    // The target doubles as the title, so each round enters a different track and the history
    // check at the end can tell which round wrote an entry.
    ASSERT_EQ(server.post_json("/api/manual", boost::json::object{{"artist", "A"}, {"title", target}}).status, 200);
    auto after_change = ask(target, etag);
    EXPECT_EQ(after_change.status, 200);
    EXPECT_NE(after_change.header("ETag"), etag);
    // The 200 given to a stale tag must carry the whole body, the same as an unconditional request
    // gets.
    EXPECT_EQ(after_change.body, ask(target, "").body);
  }
  // The live view is small and carries the lists' revisions instead of the lists.
  auto live = ask("/api/live", "").json().as_object();
  EXPECT_FALSE(live.contains("history"));
  EXPECT_TRUE(live.at("revisions").as_object().contains("saved_sets"));
  auto full = ask("/api/state", "").json().as_object();
  // Index 0 is the newest entry: the loop entered "/api/live" first and "/api/state" last.
  EXPECT_EQ(full.at("history").as_array().at(0).at("title"), "/api/state");
}

// The control page's lists: sets as summaries until one is opened, each answer tagged by
// the lists' revisions, so a reading never refetches them and a list change always does.
TEST(Pages, ListsAndOneSavedSetAnswerByRevision) {
  corvane::testing::TempDir dir;
  TestServer server({{}, dir / "track-history.json", {}});
  auto ask = [&](const std::string& target, const std::string& etag = "") {
    corvane::testing::CallOptions options;
    if (!etag.empty()) options.headers.emplace_back("If-None-Match", etag);
    return corvane::testing::http_call(server.port(), "GET", target, "", options);
  };
  // Tracks must exist before the set is saved, or the track count below would be compared with an
  // empty list.
  for (const char* title : {"One", "Two", "Three"}) {
    ASSERT_EQ(server.post_json("/api/manual", boost::json::object{{"artist", "A"}, {"title", title}}).status, 200);
  }
  ASSERT_EQ(server.post_json("/api/sets/save", boost::json::object{{"name", "Friday"}}).status, 200);
  ASSERT_EQ(server.post_json("/api/manual", boost::json::object{{"artist", "B"}, {"title", "After"}}).status, 200);

  auto full = ask("/api/state").json().as_object();
  auto lists = ask("/api/lists");
  ASSERT_EQ(lists.status, 200);
  auto body = lists.json().as_object();
  EXPECT_EQ(body.at("history"), full.at("history"));
  EXPECT_EQ(body.at("vinyl_library"), full.at("vinyl_library"));
  // A reference into full, not a copy, so full must stay alive and unmodified for the rest of the
  // test.
  const auto& whole_set = full.at("saved_sets").at(0).as_object();
  auto summary = body.at("saved_sets").at(0).as_object();
  EXPECT_FALSE(summary.contains("tracks"));
  EXPECT_EQ(summary.at("track_count"), whole_set.at("tracks").as_array().size());
  EXPECT_GT(whole_set.at("tracks").as_array().size(), 0u);
  // The count exists only in the summary. Once it is removed, every remaining key must also be in
  // the full set with the same value; at() throws for a key the set lacks.
  summary.erase("track_count");
  for (const auto& [key, value] : summary) EXPECT_EQ(value, whole_set.at(key)) << key;
  // The lists and the live view must report equal revisions, because a client compares the two to
  // learn whether its lists are out of date.
  EXPECT_EQ(body.at("revisions"), ask("/api/live").json().at("revisions"));

  const std::string set_path = "/api/sets/" + std::to_string(whole_set.at("id").as_int64());
  auto set = ask(set_path);
  ASSERT_EQ(set.status, 200);
  EXPECT_EQ(set.json(), boost::json::value(whole_set));
  EXPECT_EQ(set.header("Cache-Control"), "no-store");

  // A reading leaves both tags standing; a change of the lists moves both.
  ASSERT_EQ(server.post_json("/api/visualizer", boost::json::object{{"bands", boost::json::array(12, 0.1)}, {"bpm", 128}}).status, 204);
  EXPECT_EQ(ask("/api/lists", lists.header("ETag")).status, 304);
  EXPECT_EQ(ask(set_path, set.header("ETag")).status, 304);
  ASSERT_EQ(server.post_json("/api/sets/rename", boost::json::object{{"set_id", whole_set.at("id")}, {"name", "Saturday"}}).status, 200);
  // The tag dates from before the rename, so 200 with the new name shows that the rename made it
  // stale.
  auto renamed = ask(set_path, set.header("ETag"));
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json().at("name"), "Saturday");
  auto relisted = ask("/api/lists", lists.header("ETag"));
  EXPECT_EQ(relisted.status, 200);
  EXPECT_EQ(relisted.json().at("saved_sets").at(0).at("name"), "Saturday");

  // A well-formed number with no set behind it answers 404, while an id that is not a number
  // answers 400.
  auto gone = ask("/api/sets/999");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "That saved set no longer exists");
  EXPECT_EQ(ask("/api/sets/x").status, 400);
}

TEST(Pages, FramingScriptAndSniffingProtection) {
  TestServer server;
  auto index = server.get("/");
  EXPECT_EQ(index.header("X-Frame-Options"), "DENY");
  std::string control_policy = index.header("Content-Security-Policy");
  EXPECT_NE(control_policy.find("frame-ancestors 'none'"), std::string::npos) << control_policy;
  // The semicolon is part of the search: it matches only if 'self' is the last source listed, so a
  // policy that added another source after it would fail.
  EXPECT_NE(control_policy.find("script-src 'self';"), std::string::npos) << control_policy;

  auto overlay = server.get("/overlay");
  std::string overlay_policy = overlay.header("Content-Security-Policy");
  EXPECT_NE(overlay_policy.find("script-src 'self';"), std::string::npos) << overlay_policy;
  // The expectation is reversed here: npos means the directive is absent. X-Frame-Options must be
  // absent as well, since DENY alone would keep the preview frame empty.
  EXPECT_EQ(overlay_policy.find("frame-ancestors 'none'"), std::string::npos) << "the control page previews it";
  EXPECT_EQ(overlay.header("X-Frame-Options"), "");

  // Every answer, refusals and the server's own errors included.
  for (const char* target : {"/", "/overlay", "/api/state", "/static/css/control.css", "/api/nothing",
                             "/static/no-such-file.js"}) {
    // With nosniff the browser keeps to the declared content type instead of guessing one from the
    // body.
    EXPECT_EQ(server.get(target).header("X-Content-Type-Options"), "nosniff") << target;
  }
  EXPECT_EQ(server.post("/api/state").header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(server.get("/", corvane::testing::CallOptions{{}, "evil.example"}).header("X-Content-Type-Options"),
            "nosniff");
}
