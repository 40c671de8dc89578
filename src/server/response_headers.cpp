#include "server/response_headers.hpp"

#include <algorithm>

#include "util/case_fold.hpp"
#include "util/version.hpp"

namespace corvane::server {

namespace {

// Covers come from Discogs, the recognition service or an address the DJ typed: any
// web image. The control page previews the overlay at 127.0.0.1 also when it was itself
// opened as localhost.
constexpr std::string_view kSharedPolicy =
    "default-src 'self'; script-src 'self'; worker-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https: http:; media-src 'self' blob:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; ";
constexpr std::string_view kControlFraming =
    "frame-src 'self' http://127.0.0.1:* http://localhost:*; frame-ancestors 'none'";
constexpr std::string_view kOverlayFraming = "frame-ancestors 'self'";

void set_header(Response& response, std::string_view name, std::string value) {
  std::erase_if(response.headers, [name](const auto& header) {
    return util::ascii_lower(header.first) == util::ascii_lower(name);
  });
  response.headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

void add_answer_headers(Response& response) {
  set_header(response, "X-Content-Type-Options", "nosniff");
  set_header(response, "Server", std::string(util::SERVER_NAME));
}

void add_page_headers(Response& response, Page page) {
  std::string policy(kSharedPolicy);
  policy += page == Page::control ? kControlFraming : kOverlayFraming;
  set_header(response, "Content-Security-Policy", std::move(policy));
  if (page == Page::control) set_header(response, "X-Frame-Options", "DENY");
}

}  // namespace corvane::server
