// The request head as the server reads it: Beast's parser with the server's header limit,
// fed in pieces as a connection delivers them, then the request the routes see (method,
// decoded path, query, fields) and the guards every request passes.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "server/guards.hpp"
#include "server/http.hpp"

namespace {

namespace http = boost::beast::http;

// As the session builds it from the parsed head (server/http_server.cpp).
corvane::server::Request to_request(const http::request<http::string_body>& message) {
  corvane::server::Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = corvane::net::decoded_path(request.target).value_or(std::string());
  request.query = corvane::net::query_params(request.target);
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  // Pieces of varying size, as reads return them; the parser keeps what it did not use.
  std::string pending;
  std::size_t piece = 1;
  while (!parser.is_header_done() && !input.empty()) {
    std::size_t take = std::min(piece, input.size());
    pending.append(input.substr(0, take));
    input.remove_prefix(take);
    piece = piece * 3 + 1;
    std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    if (ec == http::error::need_more) {
      ec = {};
    } else if (ec) {
      return 0;
    }
    pending.erase(0, used);
  }
  if (!parser.is_header_done()) return 0;
  auto request = to_request(parser.get());
  if (!request.path.empty()) (void)corvane::server::guard_request(request, 8765);
  return 0;
}
