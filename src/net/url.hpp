// URL and query helpers (Boost.URL behind plain types).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::net {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, at least "/"
};

// Nothing when the text is not an absolute http/https/ws/wss address.
std::optional<UrlParts> split_url(std::string_view url);

// Resolves a redirect's Location against the address it came from.
std::string resolve_url(std::string_view base, std::string_view reference);

using Params = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded text of the pairs, in order.
std::string form_encode(const Params& params);

// The decoded query parameters of an origin-form target ("/path?a=1").
Params query_params(std::string_view target);

// The decoded path of an origin-form target, or nothing when it is malformed.
std::optional<std::string> decoded_path(std::string_view target);

std::string url_with_query(std::string_view base, const Params& params);

}  // namespace corvane::net
