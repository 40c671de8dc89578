// Request and response helpers shared by every route.
#include "server/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::server {

int http_status(core::RefusalKind kind) {
  switch (kind) {
    case core::RefusalKind::invalid:
      return 400;
    case core::RefusalKind::not_found:
      return 404;
    case core::RefusalKind::conflict:
      return 409;
    case core::RefusalKind::switched_off:
      return 403;
    case core::RefusalKind::unavailable:
      return 503;
    case core::RefusalKind::upstream:
      return 502;
  }
  return 400;
}

std::string too_large_message(std::size_t limit, std::optional<std::uint64_t> size) {
  std::string actual = size ? std::to_string(*size) + " bytes" : "more than " + std::to_string(limit) + " bytes";
  return "Request body is too large: " + actual + " (the limit is " + std::to_string(limit) + " bytes)";
}

std::string Request::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

std::string Request::path_param(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

asio::awaitable<std::string> Request::body(std::size_t limit) const {
  if (!read_body) co_return std::string();
  co_return co_await read_body(limit);
}

namespace {

// Bodies larger than this are parsed on the background workers: a few megabytes of JSON take
// long enough to hold up the overlay's polls.
constexpr std::size_t kParseOnLoop = 64 * 1024;

// The text is a parameter, so it lives in the coroutine's own frame.
asio::awaitable<json::value> parse_text(std::string text) { co_return json::parse(text); }

}  // namespace

asio::awaitable<json::object> Request::json_body() const {
  std::string text = co_await body();
  json::value value;  // json::parse throws on malformed JSON: a 500 by convention
  if (text.size() <= kParseOnLoop || !background) {
    value = json::parse(text);
  } else {
    value = co_await asio::co_spawn(background, parse_text(std::move(text)), asio::use_awaitable);
  }
  if (!value.is_object()) throw std::invalid_argument("The request body must be a JSON object");
  co_return std::move(value.get_object());
}

Response json_response(const json::value& value, int status) {
  return Response{status, "application/json", json::serialize(value), {}};
}

Response text_response(int status, std::string message) {
  return Response{status, "text/plain; charset=utf-8", std::move(message), {}};
}

}  // namespace corvane::server
