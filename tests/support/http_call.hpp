// A small synchronous HTTP/1.1 client for tests: one request per connection.
#pragma once

#include <boost/json.hpp>

#include <string>

#include "net/http_types.hpp"

namespace corvane::testing {

struct HttpResult {
  int status = 0;
  net::Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return net::find_header(headers, name); }
  boost::json::value json() const { return boost::json::parse(body); }
};

struct CallOptions {
  net::Headers headers;
  // Host header; empty: "127.0.0.1:<port>".
  std::string host;
};

HttpResult http_call(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body = "", const CallOptions& options = {});

}  // namespace corvane::testing
