// Saved sets: filing the history away under a name, renaming, deleting, correcting and
// pruning their tracks, and downloading a set as CSV.
#include <algorithm>

#include "server/app.hpp"
#include "server/csv.hpp"
#include "server/routes/request_fields.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

constexpr std::size_t kSetNameLimit = 100;

json::object& find_set(core::AppState& state, std::int64_t set_id) {
  auto set = std::find_if(state.saved_sets.begin(), state.saved_sets.end(),
                          [set_id](const json::object& candidate) { return has_id(candidate, set_id); });
  if (set == state.saved_sets.end()) throw HttpError{404, "That saved set no longer exists"};
  return *set;
}

// The set's tracks; a set stored without a track list has none.
json::array* tracks_of(json::object& set) {
  auto* tracks = set.if_contains("tracks");
  return tracks && tracks->is_array() ? &tracks->get_array() : nullptr;
}

// The saved set and the track named by `set_id` and `track_id`, checked in that order.
struct SavedTrack {
  json::object& set;
  std::int64_t track_id;
};

SavedTrack saved_track_target(core::AppState& state, const json::object& body) {
  std::int64_t set_id = whole_field(body, "set_id", "Choose a valid saved track");
  json::object& set = find_set(state, set_id);
  std::int64_t track_id = whole_field(body, "track_id", "Choose a valid saved track");
  return SavedTrack{set, track_id};
}

bool track_has_id(const json::value& track, std::int64_t id) { return track.is_object() && has_id(track.get_object(), id); }

// The target's track; 404 once the set no longer holds it.
json::object& find_saved_track(const SavedTrack& target) {
  if (json::array* tracks = tracks_of(target.set)) {
    auto found = std::find_if(tracks->begin(), tracks->end(),
                              [&](const json::value& candidate) { return track_has_id(candidate, target.track_id); });
    if (found != tracks->end()) return found->get_object();
  }
  throw HttpError{404, "That saved track no longer exists"};
}

}  // namespace

void add_set_routes(Application& app, Router& router) {
  router.add("POST", "/api/sets/save", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    std::string name = util::text_field(body, "name");
    auto& state = app.state();
    if (name.empty()) throw HttpError{400, "Enter a name for this set"};
    if (state.history.empty()) throw HttpError{400, "Identify at least one track before saving a set"};
    name = util::first_code_points(name, kSetNameLimit);
    std::string now = state.utc_text();
    state.saved_sets.push_back(json::object{{"id", state.next_set_id},
                                            {"name", name},
                                            {"created_at", now},
                                            {"updated_at", now},
                                            {"tracks", json::array(state.history.begin(), state.history.end())}});
    ++state.next_set_id;
    if (state.saved_sets.size() > core::SAVED_SETS_LIMIT) {
      state.saved_sets.erase(state.saved_sets.begin(),
                             state.saved_sets.end() - static_cast<std::ptrdiff_t>(core::SAVED_SETS_LIMIT));
    }
    state.history.clear();
    state.save_history();
    state.status = "Set \"" + name + "\" saved";
    co_return state_response(app);
  });

  router.add("POST", "/api/sets/rename", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    auto& state = app.state();
    json::object& set = find_set(state, whole_field(body, "set_id", "Choose a valid saved set"));
    std::string name = util::text_field(body, "name");
    if (name.empty()) throw HttpError{400, "Enter a name for this set"};
    set["name"] = util::first_code_points(name, kSetNameLimit);
    set["updated_at"] = state.utc_text();
    state.save_history();
    state.status = "Saved set renamed";
    co_return state_response(app);
  });

  router.add("POST", "/api/sets/delete", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    std::int64_t set_id = whole_field(body, "set_id", "Choose a valid saved set");
    auto& state = app.state();
    auto removed = std::erase_if(state.saved_sets, [set_id](const json::object& set) { return has_id(set, set_id); });
    if (removed == 0) throw HttpError{404, "That saved set no longer exists"};
    state.save_history();
    state.status = "Saved set deleted";
    co_return state_response(app);
  });

  router.add("POST", "/api/sets/track/update", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    auto& state = app.state();
    SavedTrack target = saved_track_target(state, body);
    json::object& record = find_saved_track(target);
    std::string artist = util::text_field(body, "artist");
    std::string title = util::text_field(body, "title");
    if (artist.empty() || title.empty()) throw HttpError{400, "Artist and track title are required"};
    record["artist"] = artist;
    record["title"] = title;
    record["source"] = "manual";
    target.set["updated_at"] = state.utc_text();
    state.save_history();
    state.status = "Saved track corrected";
    co_return state_response(app);
  });

  router.add("POST", "/api/sets/track/delete", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    auto& state = app.state();
    SavedTrack target = saved_track_target(state, body);
    json::array* tracks = tracks_of(target.set);
    if (!tracks) throw HttpError{404, "That saved track no longer exists"};
    auto kept = std::remove_if(tracks->begin(), tracks->end(),
                               [&](const json::value& track) { return track_has_id(track, target.track_id); });
    if (kept == tracks->end()) throw HttpError{404, "That saved track no longer exists"};
    tracks->erase(kept, tracks->end());
    target.set["updated_at"] = state.utc_text();
    state.save_history();
    state.status = "Track removed from saved set";
    co_return state_response(app);
  });

  router.add("GET", "/api/sets/{set_id}/export.csv", [&app](Request& request) -> asio::awaitable<Response> {
    auto set_id = util::whole_number(json::value(request.path_param("set_id")));
    if (!set_id) throw HttpError{400, "Choose a valid saved set"};
    json::object& set = find_set(app.state(), *set_id);
    std::vector<const json::object*> entries;
    if (const json::array* tracks = tracks_of(set)) {
      for (const auto& track : *tracks) {
        if (track.is_object()) entries.push_back(&track.get_object());
      }
    }
    co_return csv_response(entries, saved_set_file_name(util::as_text(util::member(set, "name"))));
  });
}

}  // namespace corvane::server
