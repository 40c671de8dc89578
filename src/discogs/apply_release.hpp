// Applying a chosen track of a Discogs release to the current track, a history entry or a
// saved-set track, and remembering it in the vinyl library.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"

namespace corvane::discogs {

namespace json = boost::json;

// The five Discogs keys of a track, from an apply body. Refuses a missing or malformed
// release id. `web_base` gives the release page when the body names none.
json::object discogs_metadata(const json::object& body, std::string_view web_base);

// The cover address when it is an absolute http/https address with a host.
std::optional<std::string> discogs_artwork(const json::object& body);

// Reads an apply request and hands it to the engine's apply_release_to; throws
// core::Refusal before changing anything.
void apply_release(core::AppState& state, const json::object& body, std::string_view web_base);

}  // namespace corvane::discogs
