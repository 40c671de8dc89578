// A small synchronous HTTP/1.1 client for tests.
#include "support/http_call.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpResult http_call(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body, const CallOptions& options) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(60));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host);
  for (const auto& [name, value] : options.headers) request.set(name, value);
  // An empty POST still gets its Content-Length: 0 from prepare_payload.
  if (!body.empty() || method == "POST") {
    request.body() = body;
    request.prepare_payload();
  }
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response may announce a length but carries no body; without this the read would wait
  // for it.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  HttpResult result;
  result.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) result.headers.emplace_back(field.name_string(), field.value());
  result.body = parser.get().body();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return result;
}

}  // namespace corvane::testing
