// WebSocket client on Beast. ws:// and wss:// share one type-erased transport, so Beast's
// websocket operations are instantiated once for both.
#include "net/websocket_client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>
#include <span>

#include "net/deadline_guard.hpp"
#include "net/url.hpp"
#include "util/version.hpp"

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

namespace {

using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(beast::error_code)>;

// What lies under the WebSocket: plain TCP or TLS over TCP.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual tcp::socket& socket() = 0;
  virtual void read_some(std::span<const asio::mutable_buffer> buffers, IoHandler handler) = 0;
  virtual void write_some(std::span<const asio::const_buffer> buffers, IoHandler handler) = 0;
  // After the close handshake: end the connection below the WebSocket.
  virtual void teardown(DoneHandler handler) = 0;
  void drop() {
    beast::error_code ignored;
    socket().close(ignored);
  }
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(const asio::any_io_executor& executor) : socket_(executor) {}
  tcp::socket& socket() override { return socket_; }
  void read_some(std::span<const asio::mutable_buffer> buffers, IoHandler handler) override {
    socket_.async_read_some(buffers, std::move(handler));
  }
  void write_some(std::span<const asio::const_buffer> buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  void teardown(DoneHandler handler) override {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    drop();
    asio::post(socket_.get_executor(), asio::append(std::move(handler), beast::error_code{}));
  }

 private:
  tcp::socket socket_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(const asio::any_io_executor& executor, ssl::context& context) : stream_(executor, context) {}
  tcp::socket& socket() override { return stream_.next_layer(); }
  ssl::stream<tcp::socket>& stream() { return stream_; }
  void read_some(std::span<const asio::mutable_buffer> buffers, IoHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void write_some(std::span<const asio::const_buffer> buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void teardown(DoneHandler handler) override {
    // close_notify goes out; the peer's answer is not worth waiting for.
    stream_.async_shutdown([this, handler = std::move(handler)](const beast::error_code&) mutable {
      drop();
      std::move(handler)(beast::error_code{});
    });
  }

 private:
  ssl::stream<tcp::socket> stream_;
};

// The stream the WebSocket runs on. Beast keeps at most one read and one write pending on
// it, so one buffer list of each kind is enough.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(executor_type executor) : executor_(std::move(executor)) {}
  executor_type get_executor() noexcept { return executor_; }

  void attach(std::unique_ptr<Transport> transport) { transport_ = std::move(transport); }
  Transport* transport() { return transport_.get(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& list) {
          std::size_t count = collect(list, read_buffers_);
          transport_->read_some(std::span<const asio::mutable_buffer>(read_buffers_.data(), count),
                                IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& list) {
          std::size_t count = collect(list, write_buffers_);
          transport_->write_some(std::span<const asio::const_buffer>(write_buffers_.data(), count),
                                 IoHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  // A partial read or write is allowed, so buffers past the array's size wait for the next call.
  template <typename Buffers, typename Buffer, std::size_t N>
  static std::size_t collect(const Buffers& list, std::array<Buffer, N>& out) {
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(list); it != asio::buffer_sequence_end(list) && count < N; ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) out[count++] = buffer;
    }
    return count;
  }

  executor_type executor_;
  std::unique_ptr<Transport> transport_;
  std::array<asio::mutable_buffer, 8> read_buffers_;
  std::array<asio::const_buffer, 16> write_buffers_;
};

// Beast finds these by argument-dependent lookup.
void beast_close_socket(AnyStream& stream) {
  if (auto* transport = stream.transport()) transport->drop();
}

template <typename Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
  stream.transport()->teardown(DoneHandler(std::forward<Handler>(handler)));
}

[[maybe_unused]] void teardown(beast::role_type, AnyStream& stream, beast::error_code& ec) {
  beast_close_socket(stream);
  ec = {};
}

}  // namespace

struct WebSocketClient::Impl {
  Impl(asio::any_io_executor executor_in, WebSocketOptions options_in)
      : executor(executor_in), options(options_in), ws(executor_in), inbox_signal(executor_in),
        send_signal(executor_in, Clock::time_point::max()), heartbeat_timer(executor_in) {}

  asio::any_io_executor executor;
  WebSocketOptions options;
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  websocket::stream<AnyStream> ws;
  std::string url;
  std::deque<std::string> inbox;
  asio::steady_timer inbox_signal;
  bool reading = false;
  beast::error_code end_error;  // why the reader stopped
  bool sending = false;
  asio::steady_timer send_signal;  // never expires: cancelled to wake waiting senders
  asio::steady_timer heartbeat_timer;
  bool pong_seen = false;

  void drop() { beast_close_socket(ws.next_layer()); }

  // Frames go out one at a time: text messages and pings take turns.
  asio::awaitable<void> wait_turn() {
    while (sending) {
      co_await send_signal.async_wait(kToken);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw beast::system_error(asio::error::operation_aborted);
      }
    }
  }
  void end_turn() {
    sending = false;
    send_signal.cancel();
  }
  // False when the connection ended meanwhile.
  asio::awaitable<bool> sleep(std::chrono::milliseconds span) {
    if (!reading) co_return false;
    heartbeat_timer.expires_after(span);
    auto [ec] = co_await heartbeat_timer.async_wait(kToken);
    co_return !ec && reading;
  }
};

namespace {

[[noreturn]] void fail(const beast::error_code& ec, bool timed_out, std::string_view what, const std::string& url) {
  if (timed_out || ec == beast::error::timeout) throw TimeoutError("Connecting to " + url + " timed out");
  throw NetworkError(std::string(what) + " " + url + ": " + ec.message());
}

}  // namespace

WebSocketClient::WebSocketClient(asio::any_io_executor executor, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), options)) {}

WebSocketClient::~WebSocketClient() {
  // The reader holds the connection's state; a dropped socket ends it.
  impl_->drop();
}

bool WebSocketClient::is_open() const { return impl_->reading && impl_->ws.is_open(); }

asio::awaitable<void> WebSocketClient::connect(std::string url, std::chrono::milliseconds timeout) {
  auto impl = impl_;
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) {
    throw NetworkError("Not a ws or wss address: " + url);
  }
  if (impl->ws.next_layer().transport() != nullptr) throw NetworkError("Already connected to " + impl->url);
  impl->url = url;
  bool secure = parts->scheme == "wss";
  if (secure) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl->tls->set_default_verify_paths();  // honours SSL_CERT_FILE, which tests use for their CA
    impl->tls->set_verify_mode(ssl::verify_peer);
    impl->ws.next_layer().attach(std::make_unique<TlsTransport>(impl->executor, *impl->tls));
  } else {
    impl->ws.next_layer().attach(std::make_unique<TcpTransport>(impl->executor));
  }
  Transport& transport = *impl->ws.next_layer().transport();

  tcp::resolver resolver(impl->executor);
  DeadlineGuard guard(impl->executor, std::chrono::steady_clock::now() + timeout, [&resolver, impl] {
    resolver.cancel();
    impl->drop();
  });

  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(parts->host, parts->port, kToken);
  if (resolve_ec || guard.expired()) fail(resolve_ec, guard.expired(), "Could not find", url);
  auto [connect_ec, endpoint] = co_await asio::async_connect(transport.socket(), endpoints, kToken);
  if (connect_ec || guard.expired()) fail(connect_ec, guard.expired(), "Could not connect to", url);
  beast::error_code ignored;
  transport.socket().set_option(tcp::no_delay(true), ignored);  // small messages, sent at once

  if (secure) {
    auto& stream = static_cast<TlsTransport&>(transport).stream();
    // OpenSSL's macro hides a C cast; call the control function it stands for.
    if (!SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(parts->host.c_str()))) {
      throw NetworkError("Could not set up TLS for " + url);
    }
    stream.set_verify_callback(ssl::host_name_verification(parts->host));
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kToken);
    if (handshake_ec || guard.expired()) fail(handshake_ec, guard.expired(), "Secure connection failed to", url);
  }

  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, util::USER_AGENT);
  }));
  bool default_port = (secure && parts->port == "443") || (!secure && parts->port == "80");
  std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  // Built outside the co_await: g++ 12 destroys a conditional's temporary there twice.
  std::string host_header = default_port ? host : host + ":" + parts->port;
  auto [upgrade_ec] = co_await impl->ws.async_handshake(host_header, parts->target, kToken);
  if (upgrade_ec || guard.expired()) fail(upgrade_ec, guard.expired(), "WebSocket upgrade refused by", url);
  guard.disarm();

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = impl->options.close_timeout;  // bounds the close handshake from now on
  limits.idle_timeout = websocket::stream_base::none();    // the heartbeat below watches the peer
  limits.keep_alive_pings = false;
  impl->ws.set_option(limits);
  impl->ws.read_message_max(impl->options.max_message_bytes);
  // The callback lives in the stream, which lives in `impl`.
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) raw->pong_seen = true;
  });
  impl->reading = true;
  // Keeps the one read pending for the life of the connection.
  auto read_loop = [impl]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await impl->ws.async_read(buffer, kToken);
      if (ec) {
        if (!impl->end_error) impl->end_error = ec;  // the heartbeat may have said why first
        impl->reading = false;
        impl->inbox_signal.cancel();
        impl->heartbeat_timer.cancel();
        impl->drop();
        co_return;
      }
      impl->inbox.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      impl->inbox_signal.cancel();
    }
  };
  asio::co_spawn(impl->executor, std::move(read_loop), asio::detached);
  asio::co_spawn(impl->executor, heartbeat(impl), asio::detached);
}

// Every `heartbeat` a ping is due; when no pong has come back half a heartbeat later, the
// connection ends as timed out. The deadline runs from when the ping was due, so a write
// that hangs on a dead peer cannot hold the check up.
asio::awaitable<void> WebSocketClient::heartbeat(std::shared_ptr<Impl> impl) {
  Impl& state = *impl;
  for (;;) {
    // Awaited on lines of their own: g++ 12 mishandles co_await inside a condition here.
    bool open = co_await state.sleep(state.options.heartbeat);
    if (!open) co_return;
    state.pong_seen = false;
    asio::co_spawn(state.executor, send_ping(impl), asio::detached);
    open = co_await state.sleep(state.options.heartbeat / 2);
    if (!open) co_return;
    if (!state.pong_seen) {
      state.end_error = beast::error::timeout;
      state.drop();
      co_return;
    }
  }
}

asio::awaitable<void> WebSocketClient::send_ping(std::shared_ptr<Impl> impl) {
  co_await impl->wait_turn();
  if (!impl->reading) co_return;
  impl->sending = true;
  co_await impl->ws.async_ping({}, kToken);  // a failure shows in the reader
  impl->end_turn();
}

asio::awaitable<std::optional<std::string>> WebSocketClient::receive(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  auto deadline = Clock::now() + timeout;
  while (impl->inbox.empty() && impl->reading) {
    impl->inbox_signal.expires_at(deadline);
    auto [ec] = co_await impl->inbox_signal.async_wait(kToken);
    if (!ec) {
      throw TimeoutError("No message from " + impl->url + " within " + std::to_string(timeout.count()) + " ms");
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw beast::system_error(asio::error::operation_aborted);
  }
  if (!impl->inbox.empty()) {
    std::string message = std::move(impl->inbox.front());
    impl->inbox.pop_front();
    co_return message;
  }
  if (impl->end_error == websocket::error::closed) co_return std::nullopt;
  if (impl->ws.next_layer().transport() == nullptr) throw NetworkError("Not connected");
  if (impl->end_error == beast::error::timeout) {
    // Not a TimeoutError: that one means "nothing yet", and this connection is gone.
    throw NetworkError("The connection to " + impl->url + " stopped answering");
  }
  throw NetworkError("The connection to " + impl->url + " broke: " + impl->end_error.message());
}

asio::awaitable<void> WebSocketClient::send(std::string text) {
  auto impl = impl_;
  co_await impl->wait_turn();
  if (!impl->reading || !impl->ws.is_open()) throw NetworkError("Not connected to " + impl->url);
  impl->sending = true;
  impl->ws.text(true);
  auto [ec, written] = co_await impl->ws.async_write(asio::buffer(text), kToken);
  impl->end_turn();
  if (ec) throw NetworkError("Could not send to " + impl->url + ": " + ec.message());
}

asio::awaitable<void> WebSocketClient::close() {
  auto impl = impl_;
  if (impl->reading && impl->ws.is_open() && !impl->sending) {
    // The pending read takes the peer's close reply; the close timeout bounds the wait.
    // Holding the turn keeps a ping from overlapping the close frame.
    impl->sending = true;
    co_await impl->ws.async_close(websocket::close_code::normal, kToken);
    impl->end_turn();
  }
  impl->drop();
}

}  // namespace corvane::net
