// The local HTTP server: Beast on 127.0.0.1, one coroutine per connection, handlers from
// the Router. The only translation unit that instantiates Beast's server side.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "server/router.hpp"

namespace corvane::server {

class HttpServer {
 public:
  HttpServer(asio::any_io_executor executor, const Router& router);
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
