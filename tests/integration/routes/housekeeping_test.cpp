// Onboarding, the update check against a stand-in manifest server, the diagnostics report
// and the backup download, through the real server.
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <ctime>

#include "fakes/fake_http_server.hpp"
#include "route_fixture.hpp"
#include "server/housekeeping.hpp"
#include "support/app_state_access.hpp"
#include "util/log.hpp"
#include "util/time_util.hpp"
#include "util/version.hpp"

namespace corvane::testing {
namespace {

using Housekeeping = RouteTest;

// Posts the same completion twice and expects the same answer both times, so a repeated click or a
// resent request must not turn into a refusal or move the status on.
TEST_F(Housekeeping, CompletingTheFirstRunGuideIsSavedAndRepeatable) {
  for (int i = 0; i < 2; ++i) {
    auto result = server->post("/api/onboarding/complete");
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(result.json().at("onboarding_complete"), true);
    EXPECT_EQ(result.json().at("status"), "Waiting for audio");
  }
  // saved() parses the data file on disk, so this shows that the flag was written out and not
  // merely echoed in the answer.
  EXPECT_EQ(saved().at("onboarding_complete"), true);
}

class UpdateCheck : public RouteTest {
 protected:
  void SetUp() override {
    util::Config config;
    config.update_manifest = manifest.url() + "/version.json";
    config.download_page = "https://corvane.test/#download";
    start(config);
  }

  // Scripts the manifest first and then asks the server, since the request triggers the fetch.
  // Loops call this repeatedly for one path, so each new answer has to take the place of the one
  // before. The status is 200 even for a failed check; the outcome is told by the returned object
  // alone.
  json::object check_with(fakes::ScriptedResponse answer) {
    manifest.on("GET", "/version.json", std::move(answer));
    auto result = server->get("/api/update");
    EXPECT_EQ(result.status, 200);
    return result.json().as_object();
  }

  // The whole answer for a failed check. Comparing with == also rejects extra fields, so a
  // download_url in such an answer would fail the test.
  static json::object unavailable() {
    return json::object{{"current", util::APP_VERSION}, {"latest", ""}, {"update_available", false}, {"unavailable", true}};
  }

  fakes::FakeHttpServer manifest;
};

// Versions near the program's own, built from its pieces so that they stay near it.
std::string near_version(std::int64_t major, std::int64_t minor, std::optional<std::int64_t> patch = std::nullopt) {
  // Without a patch the text has two pieces: (1, 4) gives "1.4", while (1, 4, 3) gives "1.4.3".
  auto text = std::to_string(major) + "." + std::to_string(minor);
  return patch ? text + "." + std::to_string(*patch) : text;
}

TEST_F(UpdateCheck, ComparesVersionsPieceByPieceAsNumbers) {
  const std::string current(util::APP_VERSION);
  auto pieces = server::version_pieces(current);
  // The next line indexes three pieces, so the test stops here if the program's version cannot be
  // split or has another number of pieces.
  ASSERT_TRUE(pieces && pieces->size() == 3) << current;
  const auto [major, minor, patch] = std::tuple((*pieces)[0], (*pieces)[1], (*pieces)[2]);
  struct Case {
    std::string manifest;
    std::string latest;
    bool newer;
    const char* download;
  };
  // Builds a manifest without a download_url, which makes the configured download page the
  // expected address.
  auto version_field = [](const std::string& version) { return R"({"version": ")" + version + R"("})"; };
  const Case cases[] = {
      {R"({"version": ")" + current + R"(", "download_url": "https://dl.test/x"})", current, false, "https://dl.test/x"},
      {version_field(near_version(major, minor, patch + 1)), near_version(major, minor, patch + 1), true,
       "https://corvane.test/#download"},
      // More digits: a comparison of the texts would take most of these for older.
      {version_field(near_version(major, minor, patch + 100)), near_version(major, minor, patch + 100), true,
       "https://corvane.test/#download"},
      {version_field(near_version(major, minor + 1)), near_version(major, minor + 1), true, "https://corvane.test/#download"},
      {version_field(current + ".1"), current + ".1", true, "https://corvane.test/#download"},
      {version_field(near_version(major, minor)), near_version(major, minor), false, "https://corvane.test/#download"},
      {R"({"version": )" + std::to_string(major + 1) + ".5}", std::to_string(major + 1) + ".5", true,
       "https://corvane.test/#download"},
      {R"({"download_url": "https://dl.test/y"})", current, false, "https://dl.test/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    // Object equality ignores field order but not extra fields, so a successful answer must not
    // contain "unavailable".
    json::object expected{{"current", current}, {"latest", c.latest}, {"update_available", c.newer},
                          {"download_url", c.download}};
    EXPECT_EQ(check_with(fakes::json_answer(c.manifest)), expected);
  }
  EXPECT_EQ(manifest.requests().back().header("User-Agent"), "CorvaneLive/" + current);
}

// The first path answers 301 with an empty body, so a version can only come from the second path.
// The expected result holds as long as the program's own version is below 1.0.0.
TEST_F(UpdateCheck, FollowsRedirects) {
  auto moved = fakes::text_answer("", 301);
  moved.headers.emplace_back("Location", manifest.url() + "/v2/version.json");
  manifest.on("GET", "/version.json", moved);
  manifest.on("GET", "/v2/version.json", fakes::json_answer(R"({"version": "1.0.0"})"));
  EXPECT_EQ(server->get("/api/update").json().at("update_available"), true);
}

TEST_F(UpdateCheck, EveryFailureAnswersTheUnavailableForm) {
  // In order: a piece that is not a number, an empty version, JSON that is not an object, text
  // that is not JSON, a byte that is not valid UTF-8, and two error statuses. The 500 carries a
  // well-formed newer version, which shows that the status is judged and not just the body.
  const fakes::ScriptedResponse cases[] = {
      fakes::json_answer(R"({"version": "0.1.39-beta"})"),
      fakes::json_answer(R"({"version": ""})"),
      fakes::json_answer(R"(["0.1.39"])"),
      fakes::text_answer("<html>not json</html>"),
      fakes::json_answer("{\"version\": \"\xff\"}"),
      fakes::json_answer(R"({"version": "9.0"})", 500),
      fakes::text_answer("", 404),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(check_with(c), unavailable());
    // Read right after each answer, because the check's record has to be the newest one. It is
    // expected at INFO level: a failed update check is not reported as an error.
    auto logs = util::memory_logs().entries();
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().find(" INFO Update check unavailable: "), std::string::npos) << logs.back();
  }
}

TEST(UpdateCheckOffline, UnreachableManifestAnswersTheUnavailableForm) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose a free port. Closing the acceptor then leaves an address where
  // nothing listens, so the connection is refused at once instead of waiting for a timeout.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  util::Config config;
  // The port has to be read before close(), since a closed acceptor no longer has a local
  // endpoint.
  config.update_manifest = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/version.json";
  closed.close();
  TestServer server(TestServerOptions{config, std::nullopt, {}});
  auto result = server.get("/api/update");
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(result.json().at("unavailable"), true);
  EXPECT_FALSE(result.json().as_object().contains("download_url"));
}

TEST_F(Housekeeping, DiagnosticsReport) {
  show_track("Artist", "Track");
  // With the warning below, 101 records are written. The report keeps the newest 80: the warning
  // and records 21 to 99, which is why the first one shown is 21. Any further record logged before
  // the report is built would shift that number.
  for (int i = 0; i < 100; ++i) util::app_log().info("diagnostics record " + std::to_string(i));
  util::app_log().warning("refresh failed: session: abc123 then more");

  auto result = server->get("/api/diagnostics");
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(result.header("Cache-Control"), "no-store");
  auto report = result.json().as_object();
  std::vector<std::string> keys;
  // Boost.JSON iterates in insertion order, so this comparison pins the order of the fields as
  // well as their names.
  for (const auto& field : report) keys.emplace_back(field.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "platform", "runtime", "recognition_provider",
                                             "listening", "status", "discogs_connected", "twitch_connected",
                                             "current_set_tracks", "saved_sets", "recognition", "logs",
                                             "listening_pipeline"}));
  EXPECT_EQ(report.at("product"), "Corvane ZERA");
  EXPECT_EQ(report.at("version"), util::APP_VERSION.data());
  EXPECT_FALSE(report.at("platform").as_string().empty());
  EXPECT_FALSE(report.at("runtime").as_string().empty());
  EXPECT_EQ(report.at("recognition_provider"), snapshot().at("recognition_provider"));
  EXPECT_EQ(report.at("status"), "Track corrected manually");
  EXPECT_EQ(report.at("twitch_connected"), false);
  EXPECT_EQ(report.at("current_set_tracks"), 1);
  EXPECT_EQ(report.at("saved_sets"), 0);
  // Read on the server's loop, where the state is used, instead of from the test's thread. The
  // value is asked for and not written out, so the test follows the state's own setting.
  int required = server->on_loop([this] { return server->app().state().confirmations_required(); });
  EXPECT_EQ(report.at("recognition"), (json::object{{"candidate_matches", 0},
                                                     {"candidate_streak", 0},
                                                     {"candidate_required", required},
                                                     {"no_matches", 0},
                                                     {"transitioning", false}}));
  // The service's refusals and failures are counted where a DJ's report shows them.
  const auto& pipeline = report.at("listening_pipeline").as_object();
  EXPECT_EQ(pipeline.at("refusals"), 0);
  EXPECT_EQ(pipeline.at("service_budget_per_minute"), 4);
  const auto& logs = report.at("logs").as_array();
  ASSERT_EQ(logs.size(), 80u);
  EXPECT_NE(logs[0].as_string().find("diagnostics record 21"), std::string::npos) << logs[0];
  std::string last = logs.back().as_string().c_str();
  // The value after "session" must be masked while the words around it survive, so the record
  // stays useful for finding a fault.
  EXPECT_NE(last.find(" WARNING refresh failed: session=[hidden] then more"), std::string::npos) << last;
  EXPECT_EQ(last.find("abc123"), std::string::npos);
}

TEST_F(Housekeeping, BackupHoldsTheStoredDataAsIndentedUtf8) {
  add_history("Sigur Rós", "Hoppípolla");
  // Changes the display settings directly in the state, on the server's loop, without going
  // through a settings route.
  server->on_loop([this] { return core::AppStateTestAccess::display(server->app().state())["theme"] = "club_neon"; });
  // The date is taken before and after the request. If midnight passes in between, the file name
  // may carry either one, and both are accepted below.
  std::string today = util::local_date(std::chrono::system_clock::now());
  auto result = server->get("/api/backup.json");
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(result.header("Content-Type").rfind("application/json", 0), 0u);
  std::string disposition = result.header("Content-Disposition");
  std::string tomorrow = util::local_date(std::chrono::system_clock::now());
  EXPECT_TRUE(disposition == "attachment; filename=\"corvane-live-backup-" + today + ".json\"" ||
              disposition == "attachment; filename=\"corvane-live-backup-" + tomorrow + ".json\"")
      << disposition;
  // Compares the raw text, since parsing would lose what is tested here: two-space indentation and
  // the product and backup version standing first.
  EXPECT_EQ(result.body.rfind("{\n  \"product\": \"Corvane ZERA\",\n  \"backup_version\": 1,", 0), 0u) << result.body;
  EXPECT_NE(result.body.find("\"Sigur Rós\""), std::string::npos);

  auto backup = result.json().as_object();
  std::vector<std::string> keys;
  for (const auto& field : backup) keys.emplace_back(field.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "backup_version", "created_at", "app_version", "display",
                                             "settings", "history", "saved_sets", "vinyl_library"}));
  EXPECT_EQ(backup.at("display").at("theme"), "club_neon");
  EXPECT_EQ(backup.at("settings"), (json::object{{"switch_delay_seconds", 10}, {"minimum_display_seconds", 20}}));
  EXPECT_EQ(backup.at("history").as_array().at(0).at("title"), "Hoppípolla");
  EXPECT_TRUE(backup.at("history").as_array().at(0).as_object().contains("identified_at"));
  // The time itself is not predictable, so only its length is compared with a sample: 32
  // characters, with microseconds and a numeric offset.
  EXPECT_EQ(backup.at("created_at").as_string().size(), std::string("2024-01-01T00:00:00.000000+00:00").size());
}

// Changes the time zone of the whole process and puts it back at the end. The check is an EXPECT
// so that a failure does not skip the restoring.
TEST(BackupFileName, UsesTheLocalDate) {
  const char* saved_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. The pointer is still tested for
  // null later, to tell an unset TZ from an empty one.
  std::string previous = saved_tz ? saved_tz : "";
  ::setenv("TZ", "EST5", 1);  // five hours west of Greenwich, no tz database needed
  ::tzset();
  // 2024-03-01T00:30:00Z is still 29 February in the evening there.
  auto shortly_after_midnight = std::chrono::system_clock::time_point(std::chrono::seconds(1709253000));
  // 00:30 UTC on 1 March is 19:30 on 29 February at five hours west, so a name built from the UTC
  // date would say 2024-03-01.
  EXPECT_EQ(server::backup_file_name(shortly_after_midnight), "corvane-live-backup-2024-02-29.json");
  if (saved_tz) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace corvane::testing
