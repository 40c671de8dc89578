// Headless start-up: the server on the main thread, the readiness wait beside it.
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <thread>

#include "launcher/modes.hpp"
#include "launcher/readiness.hpp"
#include "server/server_runner.hpp"
#include "util/log.hpp"

namespace corvane::launcher {

// Binds the port first, so a failure returns 1 before the signal handler or the second thread
// exists. That thread then probes the server over HTTP while runner.run() serves on this one until
// SIGINT or SIGTERM. Once run() returns, stopping is set and the thread joined, because it reads
// the flag from this stack frame.
int run_headless(server::Application& app) {
  server::ServerRunner runner(app);
  const int configured_port = app.config().port;
  int port = 0;
  try {
    port = runner.bind(static_cast<unsigned short>(configured_port));
  } catch (const std::exception& e) {
    util::app_log().error("Could not start the server on 127.0.0.1:" + std::to_string(configured_port) + ": " +
                          e.what());
    return 1;
  }
  boost::asio::signal_set signals(app.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // Destroying the signal set cancels the wait, which arrives here with ec set; runner may be
    // gone by then.
    if (!ec) runner.stop();
  });
  util::app_log().info("Control page: " + app_url(port));

  std::atomic<bool> stopping{false};
  std::thread waiter([&stopping, port] {
    ReadinessWait wait;
    wait.probe = [port] { return server_is_running(port); };
    wait.refresh_obs = [port] { return refresh_obs_quietly(obs::default_obs_refresh_settings(port)); };
    wait.post_status = [](const std::string& text) { util::app_log().info(text); };
    wait.open_control_page = [] {};
    wait.cancelled = &stopping;
    wait_until_ready(wait);
  });
  runner.run();
  stopping = true;
  waiter.join();
  return 0;
}

}  // namespace corvane::launcher
