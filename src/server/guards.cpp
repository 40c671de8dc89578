// Refusals made before routing: DNS rebinding (Host) and cross-site writes (Origin).
#include "server/guards.hpp"

#include <algorithm>
#include <cctype>

#include "util/case_fold.hpp"

namespace corvane::server {

std::optional<Response> guard_request(const Request& request, int port) {
  const std::string suffix = ":" + std::to_string(port);
  std::string host = util::ascii_lower(request.header("Host"));
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
    return text_response(403, "This address is only served as 127.0.0.1 or localhost");
  }
  if (request.method == "GET" || request.method == "HEAD") return std::nullopt;

  std::string fetch_site = util::ascii_lower(request.header("Sec-Fetch-Site"));
  if (fetch_site == "cross-site" || fetch_site == "same-site") {
    return text_response(403, "Requests from other web sites are not allowed");
  }
  bool has_origin = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const auto& h) { return util::ascii_lower(h.first) == "origin"; });
  if (has_origin) {
    std::string origin = util::ascii_lower(request.header("Origin"));
    if (origin != "http://127.0.0.1" + suffix && origin != "http://localhost" + suffix) {
      return text_response(403, "Requests from other web sites are not allowed");
    }
  }
  return std::nullopt;
}

}  // namespace corvane::server
