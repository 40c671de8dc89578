// Reads one request's header or body from a connection into Beast's parser, holding no
// more than a set amount of unparsed bytes, and turning every way reading can fail
// (including the parser throwing) into an outcome the server answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace corvane::server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct ReadLimits {
  // Unparsed bytes the parser may need to see whole: the header block while reading the
  // header; a chunk-size line with its extensions, or the trailer block, while reading a
  // body. Also the most a body's chunk extensions or trailer fields may take.
  std::size_t pending = 64 * 1024;
  // Chunks in one body: each costs overhead beyond the body limit.
  std::size_t chunks = 65'536;
};

enum class ReadOutcome {
  complete,
  closed,         // end of stream, reset or time-out: nothing can be answered
  malformed,      // 400
  header_limit,   // 400: the header block is over the parser's header limit
  body_limit,     // 413: the body is over the parser's body limit
  overhead_limit, // 413: chunk extensions, trailers or chunk count over ReadLimits
};

class RequestReader {
 public:
  explicit RequestReader(ReadLimits header_limits, ReadLimits body_limits)
      : header_limits_(header_limits), body_limits_(body_limits) {}

  // Reads until the parser has the whole header.
  boost::asio::awaitable<ReadOutcome> read_header(boost::beast::tcp_stream& stream, RequestParser& parser);
  // Reads until the parser has the whole message (the body within parser.body_limit()),
  // refusing chunk extensions or trailers larger than the body limits' `pending`.
  boost::asio::awaitable<ReadOutcome> read_body(boost::beast::tcp_stream& stream, RequestParser& parser);

 private:
  boost::asio::awaitable<ReadOutcome> read(boost::beast::tcp_stream& stream, RequestParser& parser,
                                           const ReadLimits& limits, bool header_only);
  std::size_t trailer_bytes(const RequestParser& parser) const;

  ReadLimits header_limits_;
  ReadLimits body_limits_;
  std::size_t chunks_ = 0;
  bool framing_too_large_ = false;
  std::size_t header_fields_ = 0;  // fields after these arrived in the trailer
  // Beast keeps a reference to the chunk callback, so it lives as long as the connection.
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> on_chunk_;
  boost::beast::flat_buffer buffer_;  // kept across requests: it may hold the next one
};

}  // namespace corvane::server
