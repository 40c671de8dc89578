// Runs an Application's HTTP server on one event loop.
#include "server/server_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "util/log.hpp"

namespace corvane::server {

ServerRunner::ServerRunner(Application& app) : app_(app), http_(app.io().get_executor(), app.router()) {}

unsigned short ServerRunner::bind(unsigned short port) { return http_.listen(port); }

void ServerRunner::run() {
  asio::co_spawn(
      app_.io(),
      [this]() -> asio::awaitable<void> {
        co_await app_.initialize_runtime();
        http_.start();  // the start-up hook runs before the first request is served
      },
      [](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          util::app_log().error(std::string("Start-up failed: ") + e.what());
        }
      });
  run_guarded(app_.io());
}

void run_guarded(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws out of the loop must not stop the DJ's overlay and
      // recognition: log it and carry on with the rest of the work.
      util::app_log().error(std::string("Event loop handler failed: ") + e.what());
    } catch (...) {
      util::app_log().error("Event loop handler failed");
    }
  }
}

asio::awaitable<void> ServerRunner::shut_down() {
  http_.stop();
  try {
    co_await app_.cleanup_runtime();
  } catch (const std::exception& e) {
    util::app_log().error(std::string("Clean-up failed: ") + e.what());
  }
  app_.io().stop();
}

void ServerRunner::stop() {
  asio::post(app_.io(), [this] { asio::co_spawn(app_.io(), shut_down(), asio::detached); });
}

}  // namespace corvane::server
