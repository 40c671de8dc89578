// The cache-busting rewrite of this program's overlay address in an OBS browser source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::obs {

// For http(s)://localhost|127.0.0.1:<overlay_port>/overlay[?query][#fragment]: the same
// address with the query entry "startup" set to `now_ms`. Any other address comes back
// unchanged.
std::string cache_busted_overlay_url(std::string_view url, int overlay_port, std::int64_t now_ms);

// The same with the current wall-clock time.
std::string cache_busted_overlay_url(std::string_view url, int overlay_port);

}  // namespace corvane::obs
