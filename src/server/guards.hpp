// Refusals made before routing: DNS rebinding (Host), cross-site writes (Origin) and
// cross-site reads of the API (Sec-Fetch-Site).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace corvane::server {

inline constexpr std::string_view kDiscogsCallbackPath = "/api/discogs/callback";

// The refusal for a request that must not reach a handler, or nothing.
std::optional<Response> guard_request(const Request& request, int port);

}  // namespace corvane::server
