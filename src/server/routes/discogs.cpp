// The Discogs endpoints: account connection, catalogue search, releases, the collection and
// applying a release to a track.
#include <algorithm>
#include <cctype>

#include "discogs/apply_release.hpp"
#include "discogs/discogs_client.hpp"
#include "server/app.hpp"
#include "util/case_fold.hpp"
#include "util/json_util.hpp"

namespace corvane::server {
namespace {

// Turns HTTP requests into calls on the Discogs client and sends its answers back as JSON.
// Connecting takes two requests: the first hands the page an authorization address tied to a
// callback on this same server, and the second receives the token and verifier there and finishes
// the exchange. The handlers check only the shape of their input and raise a Refusal when it is
// wrong. Applying a release works on the engine state instead and answers with the state snapshot.
constexpr const char* kConnectedPage = "/?discogs=connected#discogs";

// Wraps the text as a JSON string so that path and query values meet the same whole-number rule as
// fields of a JSON body. An empty result means no whole number, and each caller turns that into
// its own refusal.
std::optional<std::int64_t> whole_text(const std::string& text) { return util::whole_number(json::value(text)); }

}  // namespace

void add_discogs_routes(Application& app, Router& router) {
  router.add("POST", "/api/discogs/connect", [&app](Request& request) -> asio::awaitable<Response> {
    // The Host guard lets only 127.0.0.1:PORT and localhost:PORT reach this point.
    std::string callback = "http://" + util::ascii_lower(request.header("Host")) + "/api/discogs/callback";
    std::string auth_url = co_await app.discogs().begin_connect(callback);
    co_return json_response(json::object{{"auth_url", auth_url}, {"discogs", app.discogs().public_status()}});
  });

  router.add("GET", "/api/discogs/callback", [&app](Request& request) -> asio::awaitable<Response> {
    std::string token = request.query_value("oauth_token");
    std::string verifier = request.query_value("oauth_verifier");
    if (token.empty() || verifier.empty()) throw core::Refusal(core::RefusalKind::invalid, "Discogs did not return an authorization code");
    co_await app.discogs().finish_connect(token, verifier);
    // The browser itself is at this address, so it gets a redirect to the control page where the
    // other handlers give JSON.
    co_return Response{302, "text/plain; charset=utf-8", "", {{"Location", kConnectedPage}}};
  });

  router.add("POST", "/api/discogs/disconnect", [&app](Request&) -> asio::awaitable<Response> {
    co_await app.discogs().disconnect();
    co_return json_response(json::object{{"discogs", app.discogs().public_status()}});
  });

  router.add("GET", "/api/discogs/search", [&app](Request& request) -> asio::awaitable<Response> {
    std::string query = util::trim(request.query_value("q"));
    // Counts characters after trimming, not bytes: "é" takes two bytes but is one code point, so
    // it is refused.
    if (util::code_points(query) < 2) throw core::Refusal(core::RefusalKind::invalid, "Enter an artist, track, label or catalogue number");
    co_return json_response(co_await app.discogs().search(query));
  });

  router.add("GET", "/api/discogs/releases/{release_id}", [&app](Request& request) -> asio::awaitable<Response> {
    auto release_id = whole_text(request.path_param("release_id"));
    if (!release_id) throw core::Refusal(core::RefusalKind::invalid, "Choose a valid Discogs release");
    co_return json_response(co_await app.discogs().release(*release_id));
  });

  router.add("GET", "/api/discogs/collection", [&app](Request& request) -> asio::awaitable<Response> {
    std::int64_t page = 1;
    // Looks for the name itself so that a missing page, which means page 1, differs from one that
    // is given but unreadable, which is refused.
    if (std::find_if(request.query.begin(), request.query.end(),
                     [](const auto& item) { return item.first == "page"; }) != request.query.end()) {
      auto given = whole_text(request.query_value("page"));
      if (!given) throw core::Refusal(core::RefusalKind::invalid, "Choose a valid collection page");
      // A parsed number below 1 is raised, not refused: 0 asks for page 1.
      page = std::max<std::int64_t>(*given, 1);
    }
    co_return json_response(co_await app.discogs().collection(page));
  });

  router.add("POST", "/api/discogs/apply", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    discogs::apply_release(app.state(), body, app.discogs().web_base());
    co_return state_response(app);
  });
}

}  // namespace corvane::server
