// The application: the process-wide objects in their fixed order, the route table and
// the start-up and clean-up hooks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/app_state.hpp"
#include "discogs/discogs_client.hpp"
#include "listening/listening_service.hpp"
#include "recognition/provider.hpp"
#include "server/router.hpp"
#include "storage/file_store.hpp"
#include "twitch/twitch_chat.hpp"
#include "util/background_workers.hpp"
#include "util/config.hpp"

namespace corvane::library {
class LibraryService;
}

namespace corvane::server {

struct AppPaths {
  std::filesystem::path static_dir;
  // The data file; none keeps everything in memory (tests).
  std::optional<std::filesystem::path> data_file;
  // The program's own files (native/ helper); empty: the static folder's parent.
  std::filesystem::path resource_dir;
};

class Application {
 public:
  // `store`, when given, stands in for the data file's own (tests: a slow disk).
  Application(util::Config config, AppPaths paths, asio::io_context& io, std::unique_ptr<core::Store> store = nullptr);
  ~Application();

  asio::awaitable<void> initialize_runtime();
  asio::awaitable<void> cleanup_runtime();

  core::AppState& state() { return *state_; }
  const Router& router() const { return router_; }
  const util::Config& config() const { return config_; }
  const AppPaths& paths() const { return paths_; }
  asio::io_context& io() { return io_; }
  std::optional<std::filesystem::path> data_folder() const;
  discogs::DiscogsClient& discogs() { return *discogs_; }
  twitch::TwitchChat& twitch_chat() { return *twitch_chat_; }
  recognition::RecognitionProvider& recognition_provider() { return *provider_; }
  // The DJ's own music; none without a data folder.
  library::LibraryService* music_library() { return music_library_.get(); }
  // What the program listens with: the page's audio stream and whole samples, one
  // recognition at a time.
  listening::ListeningService& listening() { return *listening_; }
  // Null without a data file.
  SaveQueue* save_queue() { return saves_.get(); }

 private:
  void register_routes();

  util::Config config_;
  AppPaths paths_;
  asio::io_context& io_;
  core::SystemClock clock_;
  // Declared before everything that hands them work, and stopped first when the application
  // goes: no lookup, signature or parse then runs against an object being destroyed.
  util::BackgroundWorkers workers_;
  std::unique_ptr<core::Store> store_;
  // Declared after the store and before the state: the last write finishes before the
  // store goes, and the state never outlives its sink.
  std::unique_ptr<SaveQueue> saves_;
  std::unique_ptr<core::AppState> state_;
  std::unique_ptr<discogs::DiscogsClient> discogs_;
  std::unique_ptr<twitch::TwitchChat> twitch_chat_;
  std::unique_ptr<library::LibraryService> music_library_;  // outlives what asks it
  std::unique_ptr<recognition::RecognitionProvider> provider_;
  std::unique_ptr<listening::ListeningService> listening_;
  Router router_;
};

// 200 with the state snapshot: the answer of most routes that change something. The router
// writes it as the answer leaves (see Response::state_snapshot).
Response state_response(Application& app);

// Route areas; each adds its routes to the table.
void add_page_routes(Application& app, Router& router);
void add_housekeeping_routes(Application& app, Router& router);
void add_track_control_routes(Application& app, Router& router);
void add_branding_routes(Application& app, Router& router);
void add_history_routes(Application& app, Router& router);
void add_set_routes(Application& app, Router& router);
void add_tracklist_routes(Application& app, Router& router);
void add_vinyl_library_routes(Application& app, Router& router);
void add_music_library_routes(Application& app, Router& router);
void add_discogs_routes(Application& app, Router& router);
void add_twitch_routes(Application& app, Router& router);
void add_display_routes(Application& app, Router& router);

// The Twitch client with its callbacks bound to the state.
std::unique_ptr<twitch::TwitchChat> make_twitch_chat(Application& app);
void add_recognition_routes(Application& app, Router& router);
// The DJ programs read as witnesses: their settings and status lines.
void add_witness_routes(Application& app, Router& router);

// What the listening pipeline is doing, as the control page and the diagnostics show it.
boost::json::object listening_report(Application& app);

}  // namespace corvane::server
