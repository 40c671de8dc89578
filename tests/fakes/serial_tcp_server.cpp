// Blocking accept loop for loopback fakes.
#include "fakes/serial_tcp_server.hpp"

#include <exception>

namespace corvane::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

SerialTcpServer::SerialTcpServer(Handler handle) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this, handle = std::move(handle)] {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      try {
        handle(std::move(socket));
      } catch (const std::exception&) {
        // The client went away; wait for the next one.
      }
    }
  });
}

SerialTcpServer::~SerialTcpServer() {
  stopping_ = true;
  // A connection of our own wakes the blocked accept.
  boost::system::error_code ec;
  tcp::socket waker(io_);
  waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

}  // namespace corvane::fakes
