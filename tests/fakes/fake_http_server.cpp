// Scriptable fake HTTP service: Beast on 127.0.0.1, one io_context thread, recorded requests.
#include "fakes/fake_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace corvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Coroutines get the error code as the first part of the result instead of an exception, so a
// closed connection is an ordinary return.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

ScriptedResponse json_answer(std::string body, int status) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

ScriptedResponse text_answer(std::string body, int status) {
  ScriptedResponse response = json_answer(std::move(body), status);
  response.content_type = "text/plain; charset=utf-8";
  return response;
}

// Coroutines hold plain pointers: the owner stops the loop and joins its thread before
// the Impl (and with it the io_context and any suspended frames) goes away.
struct FakeHttpServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  // Guards rules and recorded, which the test's thread and the server thread both use.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> rules;
  std::vector<RecordedRequest> recorded;

  // Records the request and picks its rule under the lock, then runs a copy of the handler after
  // releasing it. A handler may therefore call on() or requests() without deadlock, and a rule
  // replaced meanwhile does not pull the handler away from under its call.
  ScriptedResponse answer(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      std::size_t best = 0;
      for (const auto& [key, rule] : rules) {
        const auto& [method, path] = key;
        if (method != request.method) continue;
        bool prefix = !path.empty() && path.back() == '*';
        std::string_view stem(path.data(), prefix ? path.size() - 1 : path.size());
        bool match = prefix ? request.path.starts_with(stem) : request.path == path;
        if (match && path.size() + 1 > best) {  // the most specific rule wins
          best = path.size() + 1;
          handler = rule;
        }
      }
    }
    if (!handler) return text_answer("No fake answer for " + request.method + " " + request.path, 404);
    return handler(request);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kToken);
      if (ec) co_return;
      // Each connection runs as its own coroutine, so a delayed answer on one does not hold up the
      // others.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      // A parser reads one message only, so each request gets a new one; the buffer stays, as it
      // may already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      // An idle kept-open connection ends here too: the read fails after 30 seconds and the
      // session returns.
      stream.expires_after(std::chrono::seconds(30));
      auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kToken);
      if (read_ec) co_return;
      auto& message = parser.get();

      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // A target that cannot be decoded is matched and recorded as it was sent.
      request.path = net::decoded_path(request.target).value_or(request.target);
      request.query = net::query_params(request.target);
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.body = std::move(message.body());

      ScriptedResponse scripted = answer(request);
      if (scripted.delay.count() > 0) {
        // A timer, not a sleep: the one thread goes on serving other connections meanwhile.
        asio::steady_timer timer(io, scripted.delay);
        co_await timer.async_wait(kToken);
      }
      http::response<http::string_body> response{static_cast<http::status>(scripted.status), 11};
      response.set(http::field::content_type, scripted.content_type);
      // Scripted headers come second and replace, so a Content-Type among them wins over
      // content_type.
      for (const auto& [name, value] : scripted.headers) response.set(name, value);
      response.body() = std::move(scripted.body);
      response.keep_alive(message.keep_alive());
      // A scripted "Transfer-Encoding: chunked" sends the body without a declared length.
      if (!response.chunked()) response.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(stream, response, kToken);
      if (write_ec || !response.keep_alive()) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back below.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The socket already listens here, so a client may connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->rules[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::on(std::string method, std::string path, ScriptedResponse response) {
  on(std::move(method), std::move(path), [response](const RecordedRequest&) { return response; });
}

void FakeHttpServer::script(std::string method, std::string path, std::vector<ScriptedResponse> responses) {
  if (responses.empty()) throw std::invalid_argument("a script needs at least one response");
  // Shared, because answer() copies the handler for each request; a counter held by value would
  // start at 0 every time.
  auto state = std::make_shared<std::pair<std::vector<ScriptedResponse>, std::size_t>>(std::move(responses), 0);
  // Handlers run on the server thread only, so the counter needs no lock of its own.
  on(std::move(method), std::move(path), [state](const RecordedRequest&) {
    auto& [list, next] = *state;
    // With two responses, the requests get numbers 0, 1, 1 and so on.
    const ScriptedResponse& response = list[std::min(next, list.size() - 1)];
    ++next;
    return response;
  });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace corvane::fakes
