// Runs an Application's HTTP server on one event loop: start-up hook, serving, clean-up hook.
#pragma once

#include "server/app.hpp"
#include "server/http_server.hpp"

namespace corvane::server {

// Runs the loop until it stops; an exception that escapes a handler is logged at ERROR and
// the loop goes on.
void run_guarded(asio::io_context& io);

class ServerRunner {
 public:
  explicit ServerRunner(Application& app);

  // Binds 127.0.0.1:port (0 picks one); throws std::system_error when it cannot.
  unsigned short bind(unsigned short port);
  // Serves on the calling thread until stop(); the clean-up hook runs before it returns.
  void run();
  // Safe from any thread.
  void stop();

 private:
  asio::awaitable<void> shut_down();

  Application& app_;
  HttpServer http_;
};

}  // namespace corvane::server
