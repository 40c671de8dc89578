// Refusals made before routing: DNS rebinding (Host), cross-site writes (Origin) and
// cross-site reads of the API (Sec-Fetch-Site).
#include "server/guards.hpp"

#include <algorithm>
#include <cctype>

#include "util/case_fold.hpp"

namespace corvane::server {

namespace {

constexpr std::string_view kOtherSites = "Requests from other web sites are not allowed";

bool from_other_site(const Request& request) {
  std::string fetch_site = util::ascii_lower(request.header("Sec-Fetch-Site"));
  return fetch_site == "cross-site" || fetch_site == "same-site";
}

// The Discogs callback arrives as the browser's navigation back from Discogs, which is
// cross-site by nature; it must never be an image, a frame or a script fetch.
std::optional<Response> guard_callback(const Request& request) {
  std::string destination = util::ascii_lower(request.header("Sec-Fetch-Dest"));
  if (!destination.empty() && destination != "document") {
    return text_response(403, "The Discogs approval must open this page directly");
  }
  return std::nullopt;
}

// Reads of the API spend the DJ's Discogs rate limit or show private data: only the
// pages served from here (same origin) and direct visits may make them.
std::optional<Response> guard_read(const Request& request) {
  if (request.path == kDiscogsCallbackPath) return guard_callback(request);
  if (request.path.starts_with("/api/") && from_other_site(request)) {
    return text_response(403, std::string(kOtherSites));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Response> guard_request(const Request& request, int port) {
  const std::string suffix = ":" + std::to_string(port);
  std::string host = util::ascii_lower(request.header("Host"));
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
    return text_response(403, "This address is only served as 127.0.0.1 or localhost");
  }
  if (request.method == "GET" || request.method == "HEAD") return guard_read(request);

  if (from_other_site(request)) return text_response(403, std::string(kOtherSites));
  bool has_origin = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const auto& h) { return util::ascii_lower(h.first) == "origin"; });
  if (has_origin) {
    std::string origin = util::ascii_lower(request.header("Origin"));
    if (origin != "http://127.0.0.1" + suffix && origin != "http://localhost" + suffix) {
      return text_response(403, std::string(kOtherSites));
    }
  }
  return std::nullopt;
}

}  // namespace corvane::server
