// Reading a request to apply a chosen track of a Discogs release: the track, its Discogs
// keys and cover, and the target; the engine does the rest.
#include "discogs/apply_release.hpp"

#include <cmath>

#include "discogs/catalogue.hpp"
#include "net/url.hpp"
#include "util/json_util.hpp"

namespace corvane::discogs {
namespace {

constexpr const char* kChooseRelease = "Choose a valid Discogs release";

core::ApplyTarget apply_target(const json::object& body) {
  std::string target = util::text_field(body, "target");
  core::ApplyTarget out;
  if (target.empty() || target == "current") {
    out.kind = core::ApplyTarget::Kind::current;
  } else if (target == "history") {
    out.kind = core::ApplyTarget::Kind::history;
    out.history_id = util::whole_number(util::member(body, "history_id"));
  } else if (target == "saved") {
    out.kind = core::ApplyTarget::Kind::saved;
    out.set_id = util::whole_number(util::member(body, "set_id"));
    out.track_id = util::whole_number(util::member(body, "track_id"));
  } else {
    throw core::Refusal(core::RefusalKind::invalid, "Choose a valid correction target");
  }
  return out;
}

// The release year as Discogs gives it, a number or a text; anything else (a list, an
// object, a number too large for JSON text) is no year and is stored as null.
json::value release_year(const json::value& year) {
  if (year.is_int64() || year.is_uint64() || year.is_string()) return year;
  if (year.is_double() && std::isfinite(year.get_double())) return year;
  return nullptr;
}

}  // namespace

json::object discogs_metadata(const json::object& body, std::string_view web_base) {
  std::int64_t release_id = core::require_id(util::whole_number(util::member(body, "release_id")), kChooseRelease);
  std::string url = util::text_field(body, "discogs_url");
  if (url.empty()) url = release_page(web_base, release_id);
  return json::object{
      {"discogs_release_id", release_id},
      {"discogs_url", url},
      {"discogs_label", util::text_field(body, "label")},
      {"discogs_catno", util::text_field(body, "catno")},
      {"discogs_year", release_year(util::member(body, "year"))},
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
  core::ReleaseTrack release{util::text_field(body, "artist"), util::text_field(body, "title"), std::nullopt, {}};
  if (release.artist.empty() || release.title.empty()) {
    throw core::Refusal(core::RefusalKind::invalid, "The selected Discogs track needs an artist and title");
  }
  release.metadata = discogs_metadata(body, web_base);
  release.artwork = discogs_artwork(body);
  state.apply_release_to(apply_target(body), release);
}

}  // namespace corvane::discogs
