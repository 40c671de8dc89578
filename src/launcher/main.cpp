// corvane-live: command line, settings, and the server on its event loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/resources.hpp"
#include "server/app.hpp"
#include "server/server_runner.hpp"
#include "storage/data_paths.hpp"
#include "util/log.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: corvane-live [--headless] [--help] [--version]\n"
    "\n"
    "Corvane ZERA: track IDs for DJs who stream their sets.\n"
    "\n"
    "  --headless  serve the control page and overlay without a window or browser,\n"
    "              until interrupted (SIGINT or SIGTERM)\n"
    "  --help      show this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Settings come from the environment: CORVANE_PORT (8765), CORVANE_DATA_DIR, and the\n"
    "service addresses described in the README.\n";

struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else {
      std::fprintf(stderr, "corvane-live: unknown option %s\n\n%s", arg.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

int serve(const corvane::util::Config& config) {
  namespace asio = boost::asio;
  using namespace corvane;
  asio::io_context io{1};
  server::AppPaths paths{launcher::resource_dir() / "static", storage::default_history_path()};
  auto app = std::make_unique<server::Application>(config, paths, io);
  server::ServerRunner runner(*app);
  unsigned short port = 0;
  try {
    port = runner.bind(static_cast<unsigned short>(config.port));
  } catch (const std::exception& e) {
    util::app_log().error("Could not start the server on 127.0.0.1:" + std::to_string(config.port) + ": " +
                          e.what());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) runner.stop();
  });
  util::app_log().info("Control page: http://127.0.0.1:" + std::to_string(port) + "/");
  runner.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s\n", corvane::core::APP_VERSION.data());
    return 0;
  }
  corvane::util::Config config;
  try {
    config = corvane::util::Config::from_environment();
  } catch (const corvane::util::ConfigError& e) {
    std::fprintf(stderr, "corvane-live: %s\n", e.what());
    return 2;
  }
  // The window arrives with the launcher; until then both modes serve headless.
  return serve(config);
}
