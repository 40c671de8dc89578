// Shaping Discogs public-API answers into the search results and release details the control page shows.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::discogs {

namespace json = boost::json;

inline constexpr std::size_t kSearchResultLimit = 12;

// The Discogs web-site page of a release: `web_base` + "/release/" + id.
std::string release_page(std::string_view web_base, std::int64_t release_id);

// Drops one trailing " (N)" disambiguation suffix, then surrounding white space.
std::string clean_artist_name(std::string_view name);

// The answer of GET /database/search as {"results": [...]}.
json::object shape_search(const json::value& answer, std::string_view web_base);

// The answer of GET /releases/{id} as the release details.
json::object shape_release(std::int64_t release_id, const json::value& answer, std::string_view web_base);

}  // namespace corvane::discogs
