// Coroutine WebSocket client (ws:// and wss://) for text messages, with a ping heartbeat.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http_types.hpp"

namespace corvane::net {

struct WebSocketOptions {
  // A ping goes out this often; when its pong has not come back within half of it, the
  // connection counts as dead and pending and later receives fail.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(30)};
  // How long close() waits for the peer's close reply.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(2)};
  std::size_t max_message_bytes = 4 * 1024 * 1024;
};

// One connection. A read is kept pending from connect() until the connection ends, so
// pings are answered and the heartbeat works even while nobody calls receive(); what it
// reads waits in an inbox. One coroutine may receive while others send. The client and
// its executor's event loop must be used from one thread.
class WebSocketClient {
 public:
  explicit WebSocketClient(boost::asio::any_io_executor executor, WebSocketOptions options = {});
  ~WebSocketClient();  // drops the connection without a close handshake
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Resolves, connects, TLS (wss) and upgrades within `timeout`. Throws TimeoutError or
  // NetworkError. No subprotocol is requested.
  boost::asio::awaitable<void> connect(std::string url, std::chrono::milliseconds timeout);

  // The next message, or nothing once the peer has closed the connection normally and
  // every earlier message was taken. Throws TimeoutError when nothing arrives within
  // `timeout` (the connection stays usable) and NetworkError when the connection broke,
  // also when it stopped answering the heartbeat.
  boost::asio::awaitable<std::optional<std::string>> receive(std::chrono::milliseconds timeout);

  // Sends one text frame; concurrent sends go out one after another. Throws NetworkError.
  boost::asio::awaitable<void> send(std::string text);

  // Close handshake, waiting at most `close_timeout` for the reply; never throws.
  boost::asio::awaitable<void> close();

  bool is_open() const;

 private:
  struct Impl;
  static boost::asio::awaitable<void> heartbeat(std::shared_ptr<Impl> impl);
  static boost::asio::awaitable<void> send_ping(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::net
