// The two pages, their static files and the state snapshot.
#include "server/app.hpp"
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

}  // namespace

void add_page_routes(Application& app, Router& router) {
  router.add("GET", "/", [&app](Request&) -> asio::awaitable<Response> { co_return page(app, "index.html", Page::control); });
  router.add("GET", "/overlay",
             [&app](Request&) -> asio::awaitable<Response> { co_return page(app, "overlay.html", Page::overlay); });
  router.add("GET", "/api/state", [&app](Request&) -> asio::awaitable<Response> {
    Response response = state_response(app);
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
  });
  router.add_prefix("GET", "/static/", [&app](Request& request) -> asio::awaitable<Response> {
    co_return static_file(app.paths().static_dir, request.path_param("path"));
  });
}

}  // namespace corvane::server
