// The current set's history: clear, correct, remove and download as CSV.
#include <algorithm>

#include "server/app.hpp"
#include "server/csv.hpp"
#include "server/routes/request_fields.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

std::int64_t entry_id(const json::object& body) { return whole_field(body, "id", "Choose a valid history entry"); }

}  // namespace

void add_history_routes(Application& app, Router& router) {
  router.add("POST", "/api/history/clear", [&app](Request&) -> asio::awaitable<Response> {
    auto& state = app.state();
    state.history.clear();
    state.save_history();
    state.status = "Session track history cleared";
    co_return state_response(app);
  });

  router.add("POST", "/api/history/update", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    std::int64_t id = entry_id(body);
    std::string artist = util::text_field(body, "artist");
    std::string title = util::text_field(body, "title");
    if (artist.empty() || title.empty()) throw HttpError{400, "Artist and track title are required"};
    auto& state = app.state();
    auto entry = std::find_if(state.history.begin(), state.history.end(),
                              [id](const core::Record& record) { return has_id(record, id); });
    if (entry == state.history.end()) throw HttpError{404, "That history entry no longer exists"};

    bool current = util::member(*entry, "updated_at") == util::member(state.track, "updated_at");
    for (core::Record* record : {&*entry, current ? &state.track : nullptr}) {
      if (!record) continue;
      (*record)["artist"] = artist;
      (*record)["title"] = title;
      (*record)["source"] = "manual";
    }
    state.status = current ? "Current track and history corrected" : "Track history corrected";
    state.save_history();
    co_return state_response(app);
  });

  router.add("POST", "/api/history/delete", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    std::int64_t id = entry_id(body);
    auto& state = app.state();
    auto removed = std::erase_if(state.history, [id](const core::Record& record) { return has_id(record, id); });
    if (removed == 0) throw HttpError{404, "That history entry no longer exists"};
    state.save_history();
    state.status = "Track removed from history";
    co_return state_response(app);
  });

  router.add("GET", "/api/history/export.csv", [&app](Request&) -> asio::awaitable<Response> {
    std::vector<const json::object*> entries;
    for (const auto& entry : app.state().history) entries.push_back(&entry);
    co_return csv_response(entries, "corvane-live-current-set.csv");
  });
}

}  // namespace corvane::server
