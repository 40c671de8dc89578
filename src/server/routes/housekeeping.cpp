// Housekeeping for the control page: the first-run guide, the update check, the
// diagnostics report and the backup download.
#include <boost/version.hpp>


#include <charconv>
#include <memory>

#include "net/http_client.hpp"
#include "platform/process_info.hpp"
#include "server/app.hpp"
#include "server/housekeeping.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"

namespace corvane::server {

namespace {

// Answers small maintenance requests around the engine. The update check fetches a manifest,
// compares its version with the app's own and turns a failed fetch or a malformed manifest into an
// ordinary answer marked `unavailable`. The diagnostics report gathers counts, flags and the log
// lines held in memory, while the backup copies the display, timing, history, saved sets and vinyl
// library into one JSON download. These read the engine state without changing it; finishing the
// first-run guide is the one action here that does.
constexpr auto kManifestTimeout = std::chrono::seconds(5);

// A manifest member as text; numbers as they are written, not in JSON's exponent form.
std::string member_text(const json::value& value) {
  // A version written without quotes, such as 1.5, arrives as a double. to_chars gives the
  // shortest text that reads back as the same double, so 1.10 becomes "1.1"; a version ending in
  // zero must be a quoted string in the manifest.
  if (value.is_double()) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
    // The shortest form of a double fits easily in 64 bytes. Should the conversion fail all the
    // same, as_text below takes over.
    if (ec == std::errc{}) return std::string(buffer, end);
  }
  return util::as_text(value);
}

// Throws on a manifest it cannot use and leaves it to the update route to catch that. Missing
// members are not errors: without `version` the app's own version stands in, so no update is
// offered, and without `download_url` the configured page is used.
json::object update_answer(const util::Config& config, const std::string& manifest_body) {
  if (!util::is_valid_utf8(manifest_body)) throw std::runtime_error("The update manifest is not UTF-8 text");
  json::value manifest = json::parse(manifest_body);
  if (!manifest.is_object()) throw std::runtime_error("The update manifest is not a JSON object");
  const auto& fields = manifest.get_object();
  const auto* version = fields.if_contains("version");
  std::string latest = version ? member_text(*version) : std::string(core::APP_VERSION);
  // Versions are compared as numbers, not as text: 1.9 is older than 1.10, though as text it would
  // sort after it. An equal version is not an update, because the comparison below is a strict
  // less-than.
  auto latest_pieces = version_pieces(latest);
  auto current_pieces = version_pieces(core::APP_VERSION);
  if (!latest_pieces || !current_pieces) throw std::runtime_error("Version \"" + latest + "\" is not dotted whole numbers");
  const auto* download = fields.if_contains("download_url");
  return json::object{{"current", core::APP_VERSION},
                      {"latest", latest},
                      {"update_available", *current_pieces < *latest_pieces},
                      {"download_url", download ? member_text(*download) : config.download_page}};
}

std::string platform_line() { return platform::system_description(); }

// Clang is tested before GCC because it defines __GNUC__ as well and would otherwise be reported
// as GCC.
std::string runtime_text() {
#if defined(__clang__)
  std::string compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = "GCC " __VERSION__;
#else
  std::string compiler = "C++ compiler";
#endif
  // Unpacks the version numbers by division: a __cplusplus of 202002 gives 2020 and then 20, and a
  // BOOST_VERSION of 108300 gives 1 and 83.
  return compiler + ", C++" + std::to_string(__cplusplus / 100 % 100) + ", Boost " +
         std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000);
}

json::object diagnostics_report(core::AppState& state) {
  json::array logs;
  for (auto& entry : util::memory_logs().entries()) logs.emplace_back(std::move(entry));
  // The account statuses are cut down to yes or no and the lists to their lengths, so account
  // details and track lists stay out of these members. The log lines go in with their text
  // unchanged.
  return json::object{
      {"product", "Corvane ZERA"},
      {"version", core::APP_VERSION},
      {"platform", platform_line()},
      {"runtime", runtime_text()},
      {"recognition_provider", state.recognition_provider()},
      {"listening", state.listening()},
      {"status", state.shown_status()},
      {"discogs_connected", util::truthy(util::member(state.discogs_status(), "connected"))},
      {"twitch_connected", util::truthy(util::member(state.twitch(), "connected"))},
      {"current_set_tracks", state.history().size()},
      {"saved_sets", state.saved_sets().size()},
      {"recognition", json::object{{"candidate_matches", state.confirmation().candidate_count},
                                   {"candidate_streak", state.confirmation().candidate_streak},
                                   {"candidate_required", state.confirmations_required()},
                                   {"no_matches", state.confirmation().consecutive_no_matches},
                                   {"transitioning", state.transitioning()}}},
      {"logs", std::move(logs)},
  };
}

json::array saved_sets_array(const core::AppState& state) {
  json::array out;
  out.reserve(state.saved_sets().size());
  // The sets are held through pointers, hence the dereference; the backup takes each set whole,
  // not as a summary.
  for (const auto& set : state.saved_sets()) out.emplace_back(*set);
  return out;
}

json::object backup_document(const core::AppState& state, core::SystemTime now) {
  return json::object{
      {"product", "Corvane ZERA"},
      {"backup_version", 1},
      {"created_at", core::iso_time(now)},
      {"app_version", core::APP_VERSION},
      {"display", state.display()},
      {"settings", json::object{{"switch_delay_seconds", state.settings().switch_delay_seconds},
                                {"minimum_display_seconds", state.settings().minimum_display_seconds}}},
      {"history", json::array(state.history().begin(), state.history().end())},
      {"saved_sets", saved_sets_array(state)},
      {"vinyl_library", json::array(state.vinyl_library().begin(), state.vinyl_library().end())},
  };
}

}  // namespace

void add_housekeeping_routes(Application& app, Router& router) {
  router.add("POST", "/api/onboarding/complete", [&app](Request&) -> asio::awaitable<Response> {
    app.state().complete_onboarding();
    co_return state_response(app);
  });

  // One client is made when the routes are added. The handler's copy of the pointer keeps it alive
  // for as long as the route exists, across all update checks.
  auto client = std::make_shared<net::HttpClient>();
  router.add("GET", "/api/update", [&app, client](Request&) -> asio::awaitable<Response> {
    const util::Config& config = app.config();
    // Carries the error text out of the catch block, so that every failure ends in the same log
    // line and the same answer.
    std::string failure;
    try {
      net::HttpRequest fetch;
      fetch.url = config.update_manifest;
      fetch.headers.emplace_back("User-Agent", std::string(util::USER_AGENT));
      fetch.timeout = kManifestTimeout;
      net::HttpResponse reply = co_await client->request(std::move(fetch));
      // Anything outside 200 to 299 counts as a failure, so an error page is never parsed as a
      // manifest. The throw lands in the catch below, along with network and parsing errors.
      if (reply.status < 200 || reply.status > 299) {
        throw std::runtime_error("The update manifest answered HTTP " + std::to_string(reply.status));
      }
      co_return json_response(update_answer(config, reply.body));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    util::app_log().info("Update check unavailable: " + failure);
    // The page gets a normal answer with an empty `latest`, so being offline does not look like a
    // fault in the app.
    co_return json_response(json::object{
        {"current", core::APP_VERSION}, {"latest", ""}, {"update_available", false}, {"unavailable", true}});
  });

  router.add("GET", "/api/diagnostics", [&app](Request&) -> asio::awaitable<Response> {
    json::object report = diagnostics_report(app.state());
    // Added here because the pipeline's report needs the whole application, while
    // diagnostics_report is given only the engine state.
    report["listening_pipeline"] = listening_report(app);
    Response response = json_response(std::move(report));
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
  });

  router.add("GET", "/api/backup.json", [&app](Request&) -> asio::awaitable<Response> {
    // Read once, so that `created_at` inside the document and the date given to the file name come
    // from the same moment.
    core::SystemTime now = app.state().clock().utc_now();
    Response response{200, "application/json; charset=utf-8", util::pretty_json(backup_document(app.state(), now)), {}};
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + backup_file_name(now) + "\"");
    co_return response;
  });
}

}  // namespace corvane::server
