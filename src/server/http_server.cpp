// The local HTTP server: Beast on 127.0.0.1, one coroutine per connection.
#include "server/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <limits>

#include "server/guards.hpp"
#include "server/request_reader.hpp"
#include "util/log.hpp"

namespace corvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Accepts local connections and runs one coroutine for each, which reads a request, has it
// answered and repeats while the connection can be kept. A request passes the guard before the
// router picks a handler, and the handler pulls the body itself through a callback, so an unwanted
// body is never read. Failures of a handler become answers, while a lost client ends the session
// silently. The server must listen before it starts, since the guard compares the Host header with
// the bound port. This token returns socket errors as values instead of throwing them.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

namespace {

// The client went away mid-request: nothing can be answered.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("The client closed the connection") {}
};

constexpr auto kIdleTimeout = std::chrono::seconds(75);
// The same 64 KiB bound the parser's header limit and appear in the refusal text.
constexpr ReadLimits kHeaderReadLimits{.pending = 64 * 1024, .chunks = 0};
constexpr ReadLimits kBodyReadLimits{.pending = 8 * 1024, .chunks = 65'536};
constexpr auto kUploadTimeout = std::chrono::seconds(60);

std::string_view reason_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

// A body_limit of 0 stands for the header stage, where no handler has set a limit yet; it only
// changes the wording of the default case.
HttpError refusal(ReadOutcome outcome, std::size_t body_limit) {
  switch (outcome) {
    case ReadOutcome::header_limit:
      return HttpError(400, "The request header is larger than " + std::to_string(kHeaderReadLimits.pending) + " bytes");
    case ReadOutcome::body_limit: return HttpError(413, too_large_message(body_limit, std::nullopt));
    case ReadOutcome::overhead_limit:
      return HttpError(413, "Chunk extensions and trailers are limited to " + std::to_string(kBodyReadLimits.pending) +
                                " bytes and a body to " + std::to_string(kBodyReadLimits.chunks) + " chunks");
    default: return HttpError(400, body_limit ? "Malformed chunked request body" : "Bad Request");
  }
}

// Last guard for one connection: whatever ended it, the server goes on.
void log_connection_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    util::app_log().error(std::string("Connection ended by an unexpected failure: ") + e.what());
  } catch (...) {
    util::app_log().error("Connection ended by an unexpected failure");
  }
}

Request to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // A path that cannot be decoded becomes empty, which dispatch() answers with 400 before guard or
  // router see it.
  request.path = net::decoded_path(request.target).value_or(std::string());
  request.query = net::query_params(request.target);
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  return request;
}

}  // namespace

// Shared ownership lets running coroutines keep this object after the HttpServer is gone. The
// router is only referenced, so it must outlive every session.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor executor;
  const Router& router;
  tcp::acceptor acceptor;
  unsigned short port = 0;

  Impl(asio::any_io_executor ex, const Router& r) : executor(ex), router(r), acceptor(ex) {}

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kToken);
      if (ec) {
        // Closing the acceptor in stop() makes the pending accept fail, and that is how this loop
        // ends.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // E.g. too many open files: keep serving the others, without spinning on the error.
        asio::steady_timer pause(executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(kToken);
        continue;
      }
      // Each session runs on its own, so a slow handler does not hold up accepting; whatever it
      // throws ends in this completion handler.
      asio::co_spawn(executor, session(std::move(socket)), [](std::exception_ptr error) {
        if (error) log_connection_failure(error);
      });
    }
  }

  asio::awaitable<Response> dispatch(Request& request) {
    if (request.path.empty()) co_return text_response(400, "Bad Request");
    if (auto refusal = guard_request(request, port)) co_return *refusal;
    auto match = router.match(request);
    if (!match.handler) co_return text_response(match.status, std::string(reason_text(match.status)));
    try {
      // Awaiting inside the try block matters: returning the handler's awaitable unawaited would
      // let its exceptions pass these catch clauses.
      co_return co_await (*match.handler)(request);
    } catch (const HttpError& e) {
      co_return text_response(e.status, e.what());
    } catch (const ClientGone&) {
      // ClientGone is a std::exception too, so it has to be caught before the general clause,
      // which would log it and build a 500 for nobody.
      throw;
    } catch (const std::exception& e) {
      // The details go to the log only; the client gets a fixed text.
      util::app_log().error("Error while handling " + request.method + " " + request.path + ": " + e.what());
      co_return text_response(500, "Internal Server Error");
    }
  }

  // Answer, then read and drop what the client still sends, so it sees the answer
  // instead of a reset.
  static asio::awaitable<void> linger(beast::tcp_stream& stream) {
    beast::error_code ignored;
    // Closing only the sending side tells the client that the answer is complete while its own
    // data can still be received.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    // The bound is tested before each read, so the total can pass 16 MiB by at most one 64 KiB
    // buffer.
    while (drained < 16 * 1024 * 1024) {
      auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), kToken);
      if (ec) break;
      drained += n;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // One reader serves the whole connection, while every request gets a fresh parser, since a
    // parser handles a single message.
    RequestReader reader(kHeaderReadLimits, kBodyReadLimits);
    for (;;) {
      RequestParser parser;
      parser.header_limit(kHeaderReadLimits.pending);
      // Beast's default body limit could otherwise refuse a large declared length while the header
      // is still being read.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // each handler sets its own
      stream.expires_after(kIdleTimeout);
      ReadOutcome header = co_await reader.read_header(stream, parser);
      if (header != ReadOutcome::complete) {
        if (header != ReadOutcome::closed) co_await refuse(stream, header);
        co_return;
      }
      stream.expires_never();  // handlers may wait for a provider or a service

      Request request = to_request(parser.get());
      if (auto length = parser.content_length()) request.content_length = *length;
      bool has_body = parser.chunked() || (request.content_length && *request.content_length > 0);
      // A request without a body counts as read, so read_body returns an empty text at once and
      // the connection can be kept.
      bool body_read = !has_body;
      bool refused = false;
      bool expects_continue = beast::iequals(parser.get()[http::field::expect], "100-continue");
      // The callback captures locals of this loop turn by reference, so a handler must not keep it
      // beyond its own answer.
      request.read_body = [&](std::size_t limit) -> asio::awaitable<std::string> {
        // The text is moved out, so a handler should ask for the body only once.
        if (body_read) co_return std::move(parser.get().body());
        if (refused) throw ClientGone();  // a handler asked again after a refusal
        // A declared length is checked before 100 Continue is sent, so a waiting client learns of
        // the refusal without uploading. Chunked bodies have no declared length and meet the limit
        // during the read.
        if (request.content_length && *request.content_length > limit) {
          refused = true;
          throw HttpError(413, too_large_message(limit, request.content_length));
        }
        if (expects_continue) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          // The write result is dropped because a broken connection shows up in the read that
          // follows.
          co_await asio::async_write(stream, asio::buffer(kContinue), kToken);
        }
        parser.body_limit(limit);
        stream.expires_after(kUploadTimeout);
        ReadOutcome body = co_await reader.read_body(stream, parser);
        // The upload deadline must not stay set while the handler goes on working.
        stream.expires_never();
        if (body == ReadOutcome::closed) throw ClientGone();
        if (body != ReadOutcome::complete) {
          refused = true;
          throw refusal(body, limit);
        }
        body_read = true;
        co_return std::move(parser.get().body());
      };

      Response response;
      try {
        response = co_await dispatch(request);
      } catch (const ClientGone&) {
        co_return;
      }
      // An unread or refused body still sits in the connection: answer, then close.
      bool keep_alive = parser.get().keep_alive() && body_read && !refused;
      bool head = request.method == "HEAD";
      if (!co_await send(stream, std::move(response), keep_alive, head)) co_return;
      if (!keep_alive) {
        // Unread data at closing could make the system reset the connection and lose the answer,
        // so the rest is drained first. A body already read leaves nothing to drain.
        if (!body_read) co_await linger(stream);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  // The answer to a request whose header could not be read, sent before closing.
  static asio::awaitable<void> refuse(beast::tcp_stream& stream, ReadOutcome outcome) {
    HttpError error = refusal(outcome, 0);
    if (co_await send(stream, text_response(error.status, error.what()), false, false)) co_await linger(stream);
  }

  static asio::awaitable<bool> send(beast::tcp_stream& stream, Response response, bool keep_alive, bool head) {
    http::response<http::string_body> message{static_cast<http::status>(response.status), 11};
    if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
    // set() replaces a field of the same name, so of a repeated response header only the last
    // value is sent, and a handler can override the content type.
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.keep_alive(keep_alive);
    // The length is taken before the body is moved away, and HEAD needs it although the body is
    // left out.
    std::size_t length = response.body.size();
    if (!head) message.body() = std::move(response.body);
    // A 304 has no body and no length of its own; HEAD keeps the GET's length and sends none.
    if (response.status != 304) message.content_length(length);
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_write(stream, message, kToken);
    stream.expires_never();
    // False means that the answer did not get through, and the caller then drops the connection.
    co_return !ec;
  }
};

HttpServer::HttpServer(asio::any_io_executor executor, const Router& router)
    : impl_(std::make_shared<Impl>(executor, router)) {}

// Only accepting ends here; sessions already running hold their own share of Impl and go on.
HttpServer::~HttpServer() { stop(); }

// The calls without an error code throw, for example when the port is taken.
unsigned short HttpServer::listen(unsigned short port) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // With port 0 the system picks a free one, so the real number is read back for the guard and the
  // caller.
  impl_->port = impl_->acceptor.local_endpoint().port();
  return impl_->port;
}

void HttpServer::start() { asio::co_spawn(impl_->executor, impl_->accept_loop(), asio::detached); }

void HttpServer::stop() {
  beast::error_code ignored;
  // The open check lets stop() be called by hand and again by the destructor.
  if (impl_ && impl_->acceptor.is_open()) impl_->acceptor.close(ignored);
}

}  // namespace corvane::server
