// corvane-live: command line, settings and the process-wide objects, then the window or headless.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "launcher/modes.hpp"
#include "library/command_line.hpp"
#include "launcher/provider_preset.hpp"
#include "launcher/resources.hpp"
#include "platform/process_info.hpp"
#include "server/app.hpp"
#include "server/event_loop.hpp"
#include "storage/data_paths.hpp"
#include "storage/file_store.hpp"
#include "util/log.hpp"

namespace {

// Turns the command line and the environment into one run of the program. A first argument
// "library" goes straight to the library command; otherwise the options are parsed, the settings
// read, and the event loop and application built before the headless or window mode takes over.
// Bad options or settings exit with 2, a failed start with 1. At the end the pending handlers go
// first, then the application, then the loop they both depend on.
constexpr const char* kUsage =
    "Usage: corvane-live [--headless] [--help] [--version]\n"
    "       corvane-live library add|identify|stats|remove ...\n"
    "\n"
    "Corvane ZERA: track IDs for DJs who stream their sets. Starts the local control\n"
    "page with a small status window and opens it in the default browser.\n"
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

// Stops at the first unknown argument, prints the usage to stderr and returns false. Flags may
// come in any order and may repeat.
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

}  // namespace

int main(int argc, char** argv) {
  // Has to come before parse_options, which would refuse "library" as an unknown option.
  if (argc >= 2 && std::string(argv[1]) == "library") {
    // With "library" alone the list is empty; "library add x" gives {"add", "x"}.
    std::vector<std::string> args(argv + 2, argv + argc);
    return corvane::library::run_library_command(args, corvane::storage::default_history_path().parent_path());
  }
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  // Help and version are answered before the settings are read, so a bad environment cannot block
  // them. With both given, help wins.
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s\n", corvane::core::APP_VERSION.data());
    return 0;
  }
  namespace launcher = corvane::launcher;
  corvane::util::Config config;
  try {
    config = corvane::util::Config::from_environment();
  } catch (const corvane::util::ConfigError& e) {
    std::fprintf(stderr, "corvane-live: %s\n", e.what());
    return 2;
  }
  // Before the application exists: it builds the recognition provider from this setting.
  launcher::preset_helper_provider(config, launcher::resource_dir());

  corvane::platform::return_large_buffers_to_the_system();
  // The process-wide objects live until the process ends.
  auto io = std::make_unique<corvane::server::EventLoop>();
  // Declared after io, so that on an early return the application is destroyed before the loop it
  // refers to.
  std::unique_ptr<corvane::server::Application> app;
  try {
    corvane::server::AppPaths paths;
    paths.static_dir = launcher::resource_dir() / "static";
    paths.data_file = corvane::storage::default_history_path();
    app = std::make_unique<corvane::server::Application>(config, paths, *io);
    corvane::platform::release_unused_heap();  // what reading the data file needed
  } catch (const corvane::storage::FolderInUse& e) {
    // Headless mode exits with 1 here, while window mode can still exit with 0 if the other
    // instance serves on config.port.
    corvane::util::app_log().error(std::string(e.what()) + "; not starting a second time on it");
    // The window hands over to the program already serving, as it does on a taken port.
    return options.headless ? 1 : launcher::show_running_instance(argc, argv, config.port);
  } catch (const std::exception& e) {
    corvane::util::app_log().error(std::string("Could not start: ") + e.what());
    return 1;
  }
  int status = options.headless ? launcher::run_headless(*app) : launcher::run_desktop(argc, argv, *app);
  // A request may still wait for its recognition: its frame holds the application's lock.
  io->drop_pending_handlers();
  // Destroyed by hand while io still exists.
  app.reset();
  return status;
}
