// The current set's history: clear, correct, remove and download as CSV. The rules are
// the engine's.
#include "server/app.hpp"
#include "server/csv.hpp"
#include "server/routes/request_fields.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

// Passes each history action to the engine state and, except for the export, answers with the
// state snapshot so the page can redraw from the reply. Correcting and deleting find their entry
// through the `id` field of the JSON body. The export only reads the entries and returns them as
// CSV under a fixed file name.
void add_history_routes(Application& app, Router& router) {
  router.add("POST", "/api/history/clear", [&app](Request&) -> asio::awaitable<Response> {
    app.state().clear_history();
    co_return state_response(app);
  });

  router.add("POST", "/api/history/update", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    // The fields are read while the arguments are built, so a field that throws stops the request
    // before the history is touched.
    app.state().correct_history_entry(id_field(body, "id"), util::text_field(body, "artist"),
                                      util::text_field(body, "title"));
    co_return state_response(app);
  });

  router.add("POST", "/api/history/delete", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().delete_history_entry(id_field(body, "id"));
    co_return state_response(app);
  });

  router.add("GET", "/api/history/export.csv", [&app](Request&) -> asio::awaitable<Response> {
    co_return csv_response(app.state().history_entries(), "corvane-live-current-set.csv");
  });
}

}  // namespace corvane::server
