// Applying a chosen track of a Discogs release to the current track, a history entry or a
// saved-set track, and remembering it in the vinyl library.
#include "discogs/apply_release.hpp"

#include <algorithm>

#include "discogs/catalogue.hpp"
#include "net/url.hpp"
#include "util/json_util.hpp"

namespace corvane::discogs {
namespace {

std::int64_t whole_or_refuse(const json::object& body, std::string_view key, int status, const char* message) {
  auto number = util::whole_number(util::member(body, key));
  if (!number) throw ApplyRefusal(status, message);
  return *number;
}

bool has_id(const json::value& record, std::int64_t id) {
  if (!record.is_object()) return false;
  const json::value& stored = util::member(record.as_object(), "id");
  return (stored.is_int64() || stored.is_uint64()) && util::whole_number(stored) == id;
}

// The changes a history entry or saved track takes: its times and id stay, and its cover
// stays unless a usable one was given.
void update_in_place(json::object& entry, const json::object& changes, const std::optional<std::string>& artwork) {
  for (const auto& item : changes) entry[item.key()] = item.value();
  if (artwork) entry["artwork"] = *artwork;
}

bool same_time(const json::object& a, const json::object& b) {
  const json::value& left = util::member(a, "updated_at");
  return left.is_string() && !left.as_string().empty() && left == util::member(b, "updated_at");
}

}  // namespace

json::object discogs_metadata(const json::object& body, std::string_view web_base) {
  std::int64_t release_id = whole_or_refuse(body, "release_id", 400, "Choose a valid Discogs release");
  std::string url = util::text_field(body, "discogs_url");
  if (url.empty()) url = release_page(web_base, release_id);
  return json::object{
      {"discogs_release_id", release_id},
      {"discogs_url", url},
      {"discogs_label", util::text_field(body, "label")},
      {"discogs_catno", util::text_field(body, "catno")},
      {"discogs_year", util::member(body, "year")},
  };
}

std::optional<std::string> discogs_artwork(const json::object& body) {
  std::string address = util::text_field(body, "artwork");
  if (address.empty()) return std::nullopt;
  auto parts = net::split_url(address);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return std::nullopt;
  return address;
}

void apply_release(core::AppState& state, const json::object& body, std::string_view web_base) {
  std::string artist = util::text_field(body, "artist");
  std::string title = util::text_field(body, "title");
  if (artist.empty() || title.empty()) {
    throw ApplyRefusal(400, "The selected Discogs track needs an artist and title");
  }
  json::object metadata = discogs_metadata(body, web_base);
  std::optional<std::string> artwork = discogs_artwork(body);
  std::string target = util::text_field(body, "target");

  json::object changes{{"artist", artist}, {"title", title}, {"source", "discogs"}};
  for (const auto& item : metadata) changes[item.key()] = item.value();

  if (target.empty() || target == "current") {
    state.apply_manual_correction(artist, title, artwork, "discogs", &metadata);
    state.status = "Current track corrected from Discogs";
  } else if (target == "history") {
    std::int64_t history_id = whole_or_refuse(body, "history_id", 400, "Choose a valid history entry");
    auto entry = std::find_if(state.history.begin(), state.history.end(),
                              [&](const core::Record& record) { return has_id(record, history_id); });
    if (entry == state.history.end()) throw ApplyRefusal(404, "That history entry no longer exists");
    if (same_time(*entry, state.track)) update_in_place(state.track, changes, artwork);
    update_in_place(*entry, changes, artwork);
    state.status = "Track history corrected from Discogs";
    state.save_history();
  } else if (target == "saved") {
    auto set_id = util::whole_number(util::member(body, "set_id"));
    auto track_id = util::whole_number(util::member(body, "track_id"));
    if (!set_id || !track_id) throw ApplyRefusal(400, "Choose a valid saved track");
    json::object* found = nullptr;
    auto set = std::find_if(state.saved_sets.begin(), state.saved_sets.end(),
                            [&](const json::object& saved) { return has_id(saved, *set_id); });
    if (set != state.saved_sets.end()) {
      if (auto* tracks = set->if_contains("tracks"); tracks && tracks->is_array()) {
        auto& list = tracks->as_array();
        auto track = std::find_if(list.begin(), list.end(), [&](const json::value& t) { return has_id(t, *track_id); });
        if (track != list.end()) found = &track->as_object();
      }
    }
    if (!found) throw ApplyRefusal(404, "That saved track no longer exists");
    update_in_place(*found, changes, artwork);
    state.status = "Saved track corrected from Discogs";
    state.save_history();
  } else {
    throw ApplyRefusal(400, "Choose a valid correction target");
  }

  core::Record remembered{{"artist", artist},
                          {"title", title},
                          {"artwork", artwork ? json::value(*artwork) : json::value(nullptr)},
                          {"source", "discogs"}};
  for (const auto& item : metadata) remembered[item.key()] = item.value();
  state.remember_vinyl(remembered);
}

}  // namespace corvane::discogs
