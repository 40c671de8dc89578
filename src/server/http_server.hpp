// The local HTTP server: Beast on 127.0.0.1, one coroutine per connection, handlers from
// the Router. The only translation unit that instantiates Beast's server side.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "server/router.hpp"

namespace corvane::server {

struct ConnectionLimits {
  // The pages need a handful; beyond this a new connection takes the place of the one that
  // has waited longest for a request, or is closed when every connection is busy.
  std::size_t max_connections = 256;
  // Once three quarters of the places are taken, a connection waiting for its next request
  // is closed after this instead of the usual keep-alive time.
  std::chrono::milliseconds crowded_idle_timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
};

class HttpServer {
 public:
  HttpServer(asio::any_io_executor executor, const Router& router, ConnectionLimits limits = {});
  ~HttpServer();

  // Binds 127.0.0.1:port (0 picks a free port) and returns the port. Throws when it cannot.
  unsigned short listen(unsigned short port);
  // Accepts connections on the executor until stop().
  void start();
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::server
