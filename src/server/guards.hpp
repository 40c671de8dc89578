// Refusals made before routing: DNS rebinding (Host) and cross-site writes (Origin).
#pragma once

#include <optional>
#include <string>

#include "server/http.hpp"

namespace corvane::server {

// The refusal for a request that must not reach a handler, or nothing.
std::optional<Response> guard_request(const Request& request, int port);

}  // namespace corvane::server
