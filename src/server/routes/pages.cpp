// The two pages, their static files and the state snapshot.
#include "server/app.hpp"
#include "server/conditional.hpp"
#include "server/response_headers.hpp"
#include "server/static_files.hpp"

namespace corvane::server {

namespace {

Response page(const Application& app, std::string_view file, Page kind) {
  Response response = static_file(app.paths().static_dir, file);
  if (response.status == 200) response.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate");
  add_page_headers(response, kind);
  return response;
}

// "-history-sets-vinyl": the part of a tag that moves with any list.
std::string revisions_part(const core::ListRevisions& revisions) {
  return "-" + std::to_string(revisions.history) + "-" + std::to_string(revisions.saved_sets) + "-" +
         std::to_string(revisions.vinyl_library);
}

// The full snapshot's tag without writing the lists: the rest of the text and the lists'
// revisions decide its bytes.
std::string state_etag(const core::AppState& state) {
  return "\"" + text_digest(state.state_text_without_lists()) + revisions_part(state.list_revisions()) + "\"";
}

}  // namespace

void add_page_routes(Application& app, Router& router) {
  router.add("GET", "/", [&app](Request&) -> asio::awaitable<Response> { co_return page(app, "index.html", Page::control); });
  router.add("GET", "/overlay",
             [&app](Request&) -> asio::awaitable<Response> { co_return page(app, "overlay.html", Page::overlay); });
  router.add("GET", "/api/state", [&app](Request& request) -> asio::awaitable<Response> {
    co_return conditional_response(request, state_etag(app.state()), [&] { return state_response(app); });
  });
  // What the pages poll: the snapshot without the lists, with the lists' revisions.
  router.add("GET", "/api/live", [&app](Request& request) -> asio::awaitable<Response> {
    std::string body = app.state().live_state_text();
    std::string etag = "\"" + text_digest(body) + "\"";
    co_return conditional_response(request, etag, [&] { return Response{200, "application/json", std::move(body), {}}; });
  });
  // The lists for the control page, saved sets as summaries; their revisions decide the bytes.
  router.add("GET", "/api/lists", [&app](Request& request) -> asio::awaitable<Response> {
    std::string etag = "\"lists" + revisions_part(app.state().list_revisions()) + "\"";
    co_return conditional_response(request, etag, [&] { return Response{200, "application/json", app.state().lists_text(), {}}; });
  });
  router.add_prefix("GET", "/static/", [&app](Request& request) -> asio::awaitable<Response> {
    co_return static_asset(request, app.paths().static_dir, request.path_param("path"));
  });
}

}  // namespace corvane::server
