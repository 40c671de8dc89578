// Reading a request's header and body with bounded memory; see request_reader.hpp.
#include "server/request_reader.hpp"

#include <boost/asio.hpp>
#include <boost/beast/http/read.hpp>

#include <iterator>

#include "util/log.hpp"

namespace corvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Feeds bytes from the connection to the parser until it has the header or the whole message, and
// maps failures to a ReadOutcome. read_header has to run before read_body on the same parser,
// because it counts the header's fields and leaves bytes that arrived beyond the header in
// buffer_. Both go through read(), which uses up the buffered bytes before it waits for the
// socket.
constexpr std::size_t kReadSize = 64 * 1024;

ReadOutcome parse_failure(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return ReadOutcome::header_limit;
  if (ec == http::error::body_limit) return ReadOutcome::body_limit;
  return ReadOutcome::malformed;
}

}  // namespace

// Trailer fields join the header's; they are the ones after those the header brought.
std::size_t RequestReader::trailer_bytes(const RequestParser& parser) const {
  // The 4 makes up for the colon, space and line end of a field line: a name of 3 and a value of 1
  // count as 8.
  std::size_t index = 0, bytes = 0;
  for (const auto& field : parser.get()) {
    if (index++ >= header_fields_) bytes += field.name_string().size() + field.value().size() + 4;
  }
  return bytes;
}

asio::awaitable<ReadOutcome> RequestReader::read_header(beast::tcp_stream& stream, RequestParser& parser) {
  parser.eager(false);
  ReadOutcome outcome = co_await read(stream, parser, header_limits_, true);
  if (outcome == ReadOutcome::complete) {
    header_fields_ = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
  }
  co_return outcome;
}

asio::awaitable<ReadOutcome> RequestReader::read_body(beast::tcp_stream& stream, RequestParser& parser) {
  // The reader serves several requests, so the count and the flag of the previous body must not
  // carry over.
  chunks_ = 0;
  framing_too_large_ = false;
  on_chunk_ = [this](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
    if (++chunks_ <= body_limits_.chunks && extensions.size() <= body_limits_.pending) return;
    // The error code stops the parser, and the flag lets read() report overhead_limit where
    // parse_failure would say malformed. With a limit of 65,536 chunks, the 65,537th is the first
    // refused.
    framing_too_large_ = true;
    ec = http::error::bad_chunk;
  };
  parser.on_chunk_header(on_chunk_);
  parser.eager(true);
  ReadOutcome outcome = co_await read(stream, parser, body_limits_, false);
  if (outcome == ReadOutcome::complete && trailer_bytes(parser) > body_limits_.pending) {
    co_return ReadOutcome::overhead_limit;
  }
  co_return outcome;
}

asio::awaitable<ReadOutcome> RequestReader::read(beast::tcp_stream& stream, RequestParser& parser,
                                                 const ReadLimits& limits, bool header_only) {
  auto finished = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  for (;;) {
    // Checked before any read: waiting for bytes after a complete message could last until the
    // client gives up.
    if (finished()) co_return ReadOutcome::complete;
    if (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer_.data(), ec);
      } catch (const std::exception& e) {
        // Beast throws for a few inputs it cannot hold (e.g. a field over 65,535 bytes):
        // that ends this request, never the server.
        util::app_log().error(std::string("Request parser failed: ") + e.what());
        co_return ReadOutcome::malformed;
      }
      buffer_.consume(used);
      if (framing_too_large_) co_return ReadOutcome::overhead_limit;
      if (ec && ec != http::error::need_more) {
        co_return parse_failure(ec);
      }
      if (finished()) co_return ReadOutcome::complete;
      if (!ec && used > 0 && buffer_.size() > 0) continue;  // stopped at a boundary: feed it again
      // Reached when the parser needs more bytes to go on. Since a read follows only below the
      // limit, at most pending - 1 + kReadSize bytes are held, 131,071 with the default limits.
      if (buffer_.size() >= limits.pending) {
        co_return header_only ? ReadOutcome::header_limit : ReadOutcome::overhead_limit;
      }
    }
    auto [ec, n] = co_await stream.async_read_some(buffer_.prepare(kReadSize),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadOutcome::closed;
    buffer_.commit(n);
  }
}

}  // namespace corvane::server
