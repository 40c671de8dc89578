// The "My vinyl" endpoint: deleting saved vinyl tracks.
#include "server/app.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

void add_vinyl_library_routes(Application& app, Router& router) {
  router.add("POST", "/api/vinyl-library/delete", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    // Gives nothing for a missing or non-whole id, and the check below must come before
    // `*release_id` is read.
    auto release_id = util::whole_number(util::member(body, "release_id"));
    if (!release_id) throw core::Refusal(core::RefusalKind::invalid, "Choose a valid saved vinyl track");
    std::string artist = util::text_field(body, "artist");
    std::string title = util::text_field(body, "title");
    // A false result means nothing matched the id, artist and title, so deleting the same track
    // twice answers not found the second time.
    if (!app.state().delete_vinyl(*release_id, artist, title)) {
      throw core::Refusal(core::RefusalKind::not_found, "That saved vinyl track no longer exists");
    }
    co_return state_response(app);
  });
}

}  // namespace corvane::server
