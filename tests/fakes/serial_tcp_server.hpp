// A loopback listener that hands its connections, one after another, to blocking code on
// its own thread: the base of the fakes that speak WebSocket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <thread>

namespace corvane::fakes {

class SerialTcpServer {
 public:
  // `handle` serves one connection to its end; what it throws ends only that connection.
  using Handler = std::function<void(boost::asio::ip::tcp::socket)>;

  // Listens on 127.0.0.1 on a free port and starts serving at once.
  explicit SerialTcpServer(Handler handle);
  // Stops accepting and waits for the connection being served to end.
  ~SerialTcpServer();
  SerialTcpServer(const SerialTcpServer&) = delete;
  SerialTcpServer& operator=(const SerialTcpServer&) = delete;

  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace corvane::fakes
