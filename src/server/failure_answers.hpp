// Where a handler's failure becomes the answer the DJ reads: the router's one boundary.
#pragma once

#include <exception>

#include "server/http.hpp"

namespace corvane::server {

// The HttpError that answers `failure` on `request`'s route: refusals of the engine by their
// kind, Discogs failures as 502, Twitch failures by the route's column of the Twitch table.
// Anything else is returned as it is: an unexpected failure (500, logged).
std::exception_ptr answer_for_failure(const Request& request, std::exception_ptr failure);

}  // namespace corvane::server
