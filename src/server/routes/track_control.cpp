// Putting the overlay right while the set runs: manual entry, "ID — ID", interval, removal,
// restore, retry, hiding the track details, taking or turning down the incoming track, and
// undoing a one-click removal.
#include "server/app.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

// A route that runs one state operation and answers with the snapshot; it reads no body.
template <typename Operation>
void add_operation(Application& app, Router& router, std::string path, Operation operation) {
  router.add("POST", std::move(path), [&app, operation](Request&) -> asio::awaitable<Response> {
    operation(app.state());
    co_return state_response(app);
  });
}

}  // namespace

void add_track_control_routes(Application& app, Router& router) {
  router.add("POST", "/api/manual", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().correct_current_by_hand(util::text_field(body, "artist"), util::text_field(body, "title"),
                                        util::text_field(body, "artwork"));
    co_return state_response(app);
  });
  add_operation(app, router, "/api/reset", [](core::AppState& state) { state.mark_unidentified_track(); });
  add_operation(app, router, "/api/interval",
                [](core::AppState& state) { state.enter_interval("Track finished — finding the next track"); });
  add_operation(app, router, "/api/track/remove", [](core::AppState& state) { state.hide_mistaken_track(core::RemovedBy::dj); });
  add_operation(app, router, "/api/track/restore-previous", [](core::AppState& state) { state.restore_previous_track(); });
  add_operation(app, router, "/api/recognition/retry", [](core::AppState& state) { state.retry_recognition(); });
  add_operation(app, router, "/api/incoming/accept", [](core::AppState& state) { state.accept_incoming_track(); });
  add_operation(app, router, "/api/incoming/reject", [](core::AppState& state) { state.reject_incoming_track(); });
  add_operation(app, router, "/api/undo", [](core::AppState& state) { state.undo_removal(); });
  add_operation(app, router, "/api/overlay/hide", [](core::AppState& state) { state.hide_overlay_id(); });
  add_operation(app, router, "/api/overlay/show", [](core::AppState& state) { state.show_overlay_id(); });
}

}  // namespace corvane::server
