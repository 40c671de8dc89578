// A scripted Twitch chat service for tests, on blocking Beast calls in its own thread.
#include "integration/twitch/fake_chat_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <mutex>

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Plays one scripted session for each accepted connection and keeps what the client sends, for the
// test to read. The server's handler opens a new list of lines for the connection and calls
// handle(), which drops it, or sets up a plain or TLS stream and passes it to play(). That records
// each message and sends the scripted frames once the JOIN line has come. The mutex guards the
// recorded lines, since the test reads them while a session is still running.
struct FakeChatServer::Impl {
  std::vector<ChatSession> script;
  std::optional<ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<std::vector<std::string>> sessions;

  void record(std::size_t session, std::string line) {
    std::lock_guard lock(mutex);
    sessions[session].push_back(std::move(line));
  }

  void handle(tcp::socket socket, const ChatSession& session, std::size_t index) {
    if (session.kind == ChatSession::Kind::refuse) return;  // closes before the upgrade
    if (!tls) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      play(ws, session, index);
      return;
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls);
    // The TLS handshake has to be complete before play() accepts the WebSocket upgrade, which
    // travels inside it.
    ws.next_layer().handshake(ssl::stream_base::server);
    play(ws, session, index);
  }

  template <typename Stream>
  void play(websocket::stream<Stream>& ws, const ChatSession& session, std::size_t index) {
    ws.accept();
    bool joined = false;
    for (;;) {
      beast::flat_buffer buffer;
      // Throws once the client closes or drops the connection, which is how an ordinary session
      // leaves this endless loop.
      ws.read(buffer);
      std::string line = beast::buffers_to_string(buffer.data());
      record(index, line);
      if (!joined && line.rfind("JOIN ", 0) == 0) {
        joined = true;
        for (const auto& frame : session.frames) {
          ws.text(true);
          ws.write(asio::buffer(frame));
        }
        if (session.deaf) {
          // Reads below the WebSocket layer. Beast answers pings while reading through ws, so here
          // they are swallowed without a pong.
          std::array<char, 512> bytes{};
          beast::error_code ec;
          while (!ec) ws.next_layer().read_some(asio::buffer(bytes), ec);
          return;
        }
        if (session.close_after) {
          ws.close(websocket::close_code::normal);
          beast::flat_buffer rest;
          beast::error_code ec;
          while (!ec) ws.read(rest, ec);
          return;
        }
      }
    }
  }
};

FakeChatServer::FakeChatServer(std::vector<ChatSession> script, std::optional<ChatTls> tls)
    : impl_(std::make_unique<Impl>()), secure_(tls.has_value()) {
  impl_->script = std::move(script);
  if (tls) {
    auto& context = impl_->tls.emplace(ssl::context::tls_server);
    context.use_certificate_chain_file(tls->cert_file.string());
    context.use_private_key_file(tls->key_file.string(), ssl::context::pem);
  }
  // Started last, because a client may connect at once and the handler needs the script and the
  // TLS context.
  server_ = std::make_unique<fakes::SerialTcpServer>([this](tcp::socket socket) {
    std::size_t index = 0;
    {
      std::lock_guard lock(impl_->mutex);
      index = impl_->sessions.size();
      impl_->sessions.emplace_back();
    }
    // Counted after the session's list exists, so a test that sees two connections can already
    // read the second list.
    ++connections_;
    // Beyond the end of the script the last session is played again: with two sessions,
    // connections 0, 1 and 2 get 0, 1 and 1. The script must hold at least one session.
    impl_->handle(std::move(socket), impl_->script[std::min(index, impl_->script.size() - 1)], index);
  });
}

FakeChatServer::~FakeChatServer() { server_.reset(); }

unsigned short FakeChatServer::port() const { return server_->port(); }

std::string FakeChatServer::url() const {
  return (secure_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
}

std::vector<std::vector<std::string>> FakeChatServer::sessions() const {
  std::lock_guard lock(impl_->mutex);
  // Copied under the lock, so the caller can walk through the result while the server goes on
  // recording.
  return impl_->sessions;
}

}  // namespace corvane::testing
