// Request and response values seen by route handlers; no Beast types here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/refusal.hpp"
#include "net/http_types.hpp"
#include "net/url.hpp"

namespace corvane::server {

namespace asio = boost::asio;
namespace json = boost::json;

inline constexpr std::size_t kBodyLimit = 5'000'000;

// Ends a handler with a plain-text refusal that the DJ reads.
struct HttpError : std::runtime_error {
  HttpError(int code, const std::string& message) : std::runtime_error(message), status(code) {}
  int status;
};

// The HTTP status that answers a refusal of the state engine.
int http_status(core::RefusalKind kind);

std::string too_large_message(std::size_t limit, std::optional<std::uint64_t> size);

struct Request {
  std::string method;
  std::string target;
  std::string path;
  net::Params query;
  net::Headers headers;
  std::map<std::string, std::string, std::less<>> path_params;
  std::optional<std::uint64_t> content_length;
  // Reads the whole body, refusing with 413 beyond `limit`. Set by the server.
  std::function<asio::awaitable<std::string>(std::size_t limit)> read_body;
  // The program's background workers, where a large JSON body is parsed so that the event
  // loop keeps serving meanwhile; empty: parsed on the loop. Set by the router.
  asio::any_io_executor background;

  std::string header(std::string_view name) const { return net::find_header(headers, name); }
  // `Prefer: return=minimal` (RFC 7240): answers that carry the snapshot carry the live view.
  bool prefers_minimal() const { return header("Prefer").find("return=minimal") != std::string::npos; }
  std::string query_value(std::string_view name) const;
  std::string path_param(std::string_view name) const;

  asio::awaitable<std::string> body(std::size_t limit = kBodyLimit) const;
  // The body as a JSON object; anything else is an unexpected failure (500).
  asio::awaitable<json::object> json_body() const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  net::Headers headers;
  // The body is the state snapshot, written by the router once the change is on disk: the
  // whole snapshot, or the live view when the request says `Prefer: return=minimal`.
  bool state_snapshot = false;
};

Response json_response(const json::value& value, int status = 200);
Response text_response(int status, std::string message);

using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace corvane::server
