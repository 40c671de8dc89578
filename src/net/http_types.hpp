// Plain request/response values for the HTTP client: no Beast types leak out of net/.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; empty when absent.
std::string find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // For the whole exchange: connecting, TLS, sending and reading the body.
  std::chrono::milliseconds timeout{std::chrono::seconds(25)};
  // Redirects are followed only for requests without credentials (see redirect_policy.hpp).
  int max_redirects = 5;
  // The body holds secrets (tokens, verifiers): the request follows no redirect.
  bool credentials_in_body = false;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // after redirects
  std::string header(std::string_view name) const { return find_header(headers, name); }
};

// The exchange could not be completed (no answer, refused, TLS, unreadable reply).
struct NetworkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The answer's body (declared or read) was longer than `max_body_bytes`.
struct BodyTooLargeError : NetworkError {
  using NetworkError::NetworkError;
};

// The time limit passed before the exchange completed.
struct TimeoutError : NetworkError {
  using NetworkError::NetworkError;
};

}  // namespace corvane::net
