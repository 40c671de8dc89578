// Saved sets: filing the history away under a name, renaming, deleting, correcting and
// pruning their tracks, reading one set, and downloading one as CSV. The rules are the engine's.
#include "server/app.hpp"
#include "server/conditional.hpp"
#include "server/csv.hpp"
#include "server/routes/request_fields.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

void add_set_routes(Application& app, Router& router) {
  router.add("POST", "/api/sets/save", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().save_set(util::text_field(body, "name"));
    co_return state_response(app);
  });

  router.add("POST", "/api/sets/rename", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().rename_set(id_field(body, "set_id"), util::text_field(body, "name"));
    co_return state_response(app);
  });

  router.add("POST", "/api/sets/delete", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().delete_set(id_field(body, "set_id"));
    co_return state_response(app);
  });

  router.add("POST", "/api/sets/track/update", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().correct_saved_track(id_field(body, "set_id"), id_field(body, "track_id"),
                                    util::text_field(body, "artist"), util::text_field(body, "title"));
    co_return state_response(app);
  });

  router.add("POST", "/api/sets/track/delete", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().delete_saved_track(id_field(body, "set_id"), id_field(body, "track_id"));
    co_return state_response(app);
  });

  // One saved set with its tracks, fetched when the control page opens it. A set changes
  // only with the saved sets' revision, so that revision and its id make its tag.
  router.add("GET", "/api/sets/{set_id}", [&app](Request& request) -> asio::awaitable<Response> {
    const auto set_id = id_param(request, "set_id");
    const json::object& set = app.state().saved_set(set_id);
    std::string etag = "\"set-" + std::to_string(*set_id) + "-" +
                       std::to_string(app.state().list_revisions().saved_sets) + "\"";
    co_return conditional_response(request, etag, [&] { return Response{200, "application/json", json::serialize(set), {}}; });
  });

  router.add("GET", "/api/sets/{set_id}/export.csv", [&app](Request& request) -> asio::awaitable<Response> {
    const json::object& set = app.state().saved_set(id_param(request, "set_id"));
    co_return csv_response(core::set_tracks(set), saved_set_file_name(util::as_text(util::member(set, "name"))));
  });
}

}  // namespace corvane::server
