// Shaping Discogs public-API answers into the search results and release details the control page shows.
#include "discogs/catalogue.hpp"

#include <cctype>

#include "util/json_util.hpp"

namespace corvane::discogs {
namespace {

// A static null stands in when the value is not an object, so lookups can be chained through an
// answer of unexpected shape without throwing.
const json::value& member_of(const json::value& value, std::string_view key) {
  static const json::value null_value;
  if (!value.is_object()) return null_value;
  return util::member(value.as_object(), key);
}

// Text as Discogs gave it; empty for null or absent, JSON text for other scalars.
std::string text_of(const json::value& value) {
  if (value.is_null() || value.is_object() || value.is_array()) return {};
  return util::as_text(value);
}

// The fallback also replaces an object, a list or an empty string, because text_of turns these
// into empty text.
std::string text_or(const json::value& value, std::string_view fallback) {
  std::string text = text_of(value);
  return text.empty() ? std::string(fallback) : text;
}

// Lets a field arrive as a list or a single value: ["A", "B"] gives "A", "A" gives itself and []
// gives null. The reference points into the argument, which must outlive it.
const json::value& first_of(const json::value& value) {
  static const json::value null_value;
  if (value.is_array()) return value.as_array().empty() ? null_value : value.as_array().front();
  return value;
}

// Expects parts without empty texts, as both callers filter them: a separator is added once the
// output has text, so an empty part later in the list would still bring its own ", ".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// Names are cleaned before the emptiness test, so a blank one leaves no stray separator. Anything
// but a list gives empty text, which shape_release takes as the sign to use the release's artist
// for a track.
std::string artist_names(const json::value& artists) {
  std::vector<std::string> names;
  if (artists.is_array()) {
    for (const auto& artist : artists.as_array()) {
      std::string name = clean_artist_name(text_of(member_of(artist, "name")));
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  return join(names);
}

// An entry without a type counts as a track; one with another type, such as "heading", is dropped,
// and so is one whose title is blank.
bool playable(const json::value& entry) {
  std::string type = text_of(member_of(entry, "type_"));
  if (!type.empty() && type != "track") return false;
  return !util::trim(text_of(member_of(entry, "title"))).empty();
}

// The first image marked "primary" wins wherever it stands; without one, the first in the list
// serves. An empty or missing list gives null, which image_address turns into empty text.
const json::value& primary_image(const json::value& images) {
  static const json::value null_value;
  if (!images.is_array() || images.as_array().empty()) return null_value;
  for (const auto& image : images.as_array()) {
    if (text_of(member_of(image, "type")) == "primary") return image;
  }
  return images.as_array().front();
}

std::string image_address(const json::value& image) {
  for (auto key : {"uri", "resource_url", "uri150"}) {
    std::string address = text_of(member_of(image, key));
    if (!address.empty()) return address;
  }
  return {};
}

// Keeps the JSON type of the year, so a number stays a number, where text_of would make it text.
json::value as_given(const json::value& value) { return value; }

}  // namespace

// `web_base` must come without a trailing slash, or the address gets two; DiscogsClient strips it
// from its options.
std::string release_page(std::string_view web_base, std::int64_t release_id) {
  return std::string(web_base) + "/release/" + std::to_string(release_id);
}

std::string clean_artist_name(std::string_view name) {
  std::size_t end = name.size();
  // Four characters is the shortest suffix, as in " (2)".
  if (end >= 4 && name[end - 1] == ')') {
    std::size_t digits = end - 1;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    // For "Prince (2)", `end` is 10 and `digits` stops at 8, with "(" at 7 and the space at 6, so
    // the first 6 characters remain. "Prince (Live)" has no digits before the bracket and
    // "Prince(2)" has no space, so both stay whole.
    if (digits < end - 1 && digits >= 2 && name[digits - 1] == '(' && name[digits - 2] == ' ') {
      name = name.substr(0, digits - 2);
    }
  }
  return util::trim(name);
}

json::object shape_search(const json::value& answer, std::string_view web_base) {
  json::array results;
  const json::value& items = member_of(answer, "results");
  if (items.is_array()) {
    for (const auto& item : items.as_array()) {
      // Counts accepted results, not items read, so an item skipped for its id takes no place.
      if (results.size() >= kSearchResultLimit) break;
      const json::value& id_value = member_of(item, "id");
      auto id = id_value.is_null() ? std::nullopt : util::whole_number(id_value);
      // Without an id there is no release page to link and nothing to look the release up by.
      if (!id) continue;
      std::vector<std::string> formats;
      const json::value& format = member_of(item, "format");
      // The format may be a list or a single text; both end up in `formats`, so ["Vinyl", "LP"] is
      // shown as "Vinyl, LP".
      if (format.is_array()) {
        for (const auto& name : format.as_array()) {
          std::string text = text_of(name);
          if (!text.empty()) formats.push_back(std::move(text));
        }
      } else if (std::string text = text_of(format); !text.empty()) {
        formats.push_back(std::move(text));
      }
      results.push_back(json::object{
          {"id", *id},
          {"title", text_or(member_of(item, "title"), "Unknown release")},
          {"year", as_given(member_of(item, "year"))},
          {"label", text_of(first_of(member_of(item, "label")))},
          {"catno", text_of(member_of(item, "catno"))},
          {"format", join(formats)},
          {"country", text_of(member_of(item, "country"))},
          {"cover_image", text_of(member_of(item, "cover_image"))},
          {"thumb", text_of(member_of(item, "thumb"))},
          {"url", release_page(web_base, *id)},
      });
    }
  }
  return json::object{{"results", std::move(results)}};
}

// The id comes from the caller, not from the answer, so the details and the fallback page match
// the release that was asked for.
json::object shape_release(std::int64_t release_id, const json::value& answer, std::string_view web_base) {
  std::string artist = artist_names(member_of(answer, "artists"));
  // Name and catalogue number are both read from this one label, so they belong together. With no
  // labels it is null and both come out empty.
  const json::value& label = first_of(member_of(answer, "labels"));
  std::string url = text_of(member_of(answer, "uri"));
  if (url.empty()) url = release_page(web_base, release_id);

  json::array tracks;
  const json::value& tracklist = member_of(answer, "tracklist");
  if (tracklist.is_array()) {
    for (const auto& entry : tracklist.as_array()) {
      if (!playable(entry)) continue;
      std::string track_artist = artist_names(member_of(entry, "artists"));
      tracks.push_back(json::object{
          {"position", text_of(member_of(entry, "position"))},
          {"title", text_of(member_of(entry, "title"))},
          {"duration", text_of(member_of(entry, "duration"))},
          {"artist", track_artist.empty() ? artist : track_artist},
      });
    }
  }

  return json::object{
      {"id", release_id},
      {"title", text_or(member_of(answer, "title"), "Unknown release")},
      {"artist", artist},
      {"year", as_given(member_of(answer, "year"))},
      {"label", text_of(member_of(label, "name"))},
      {"catno", text_of(member_of(label, "catno"))},
      {"artwork", image_address(primary_image(member_of(answer, "images")))},
      {"url", url},
      {"tracks", std::move(tracks)},
  };
}

}  // namespace corvane::discogs
