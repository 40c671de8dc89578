// The launcher's addresses, the probe of a running control server and the readiness wait.
#include "launcher/readiness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/json.hpp>

#include <thread>

#include "net/http_client.hpp"
#include "util/log.hpp"
#include "util/version.hpp"

namespace corvane::launcher {

namespace asio = boost::asio;

std::string app_url(int port) { return "http://" + std::string(kHost) + ":" + std::to_string(port) + "/?v=25"; }

std::string overlay_url(int port) {
  return "http://" + std::string(kHost) + ":" + std::to_string(port) + "/overlay?v=15";
}

namespace {

net::HttpResponse get_from_local_server(int port, std::string_view path, std::chrono::milliseconds timeout,
                                        std::size_t max_body_bytes) {
  asio::io_context io;
  net::HttpClient client;
  net::HttpRequest request;
  request.url = "http://" + std::string(kHost) + ":" + std::to_string(port) + std::string(path);
  request.timeout = timeout;
  request.max_redirects = 0;
  request.max_body_bytes = max_body_bytes;
  auto answer = asio::co_spawn(io, client.request(std::move(request)), asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace

bool server_is_running(int port, std::chrono::milliseconds timeout) {
  try {
    // The live view is a few KB whatever the DJ's lists hold; the full snapshot runs to
    // 6 MB at the data file's limits. An instance from before the live view has only that.
    auto response = get_from_local_server(port, "/api/live", timeout, 1024 * 1024);
    if (response.status == 404) response = get_from_local_server(port, "/api/state", timeout, 16 * 1024 * 1024);
    if (response.status != 200) return false;
    if (!response.header("Server").starts_with(std::string(util::APP_NAME) + "/")) return false;
    boost::system::error_code ec;
    auto snapshot = boost::json::parse(response.body, ec);
    return !ec && snapshot.is_object() && snapshot.as_object().contains("app_version") &&
           snapshot.as_object().at("app_version").is_string();
  } catch (const std::exception&) {
    return false;
  }
}

int refresh_obs_quietly(const obs::ObsRefreshSettings& settings) {
  try {
    asio::io_context io;
    auto count = asio::co_spawn(io, obs::refresh_obs_browser_sources(settings), asio::use_future);
    io.run();
    int refreshed = count.get();
    if (refreshed > 0) util::app_log().info("OBS overlay sources refreshed: " + std::to_string(refreshed));
    return refreshed;
  } catch (const std::exception& e) {
    // OBS closed or unconfigured is normal; the window never shows it.
    obs::log_refresh_skipped(e.what());
    return 0;
  }
}

bool wait_until_ready(const ReadinessWait& wait) {
  const std::string device = is_macos ? "Mac" : "PC";
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    if (wait.cancelled && *wait.cancelled) return false;
    if (wait.probe()) {
      int refreshed = wait.refresh_obs();
      wait.post_status(refreshed > 0 ? "Running on this " + device + " \u00b7 OBS overlay refreshed"
                                     : "Running on this " + device + " \u00b7 ready for OBS");
      wait.open_control_page();
      return true;
    }
    std::this_thread::sleep_for(wait.pause);
  }
  wait.post_status("Could not start. Quit the app and try again.");
  return false;
}

}  // namespace corvane::launcher
