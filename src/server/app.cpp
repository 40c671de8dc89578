// The application: the process-wide objects in their fixed order, the route table and
// the start-up and clean-up hooks.
#include "server/app.hpp"

#include "library/library_service.hpp"
#include "library/music_library.hpp"
#include "server/save_queue.hpp"
#include "util/log.hpp"

namespace corvane::server {

// Builds the process-wide objects so that each exists before another is given it: store, save
// queue, state, router links, recognition, listening, Discogs, Twitch and finally the routes. They
// hold each other through references, plain pointers and lambdas that capture this application, so
// the order here and the order of the members in the class both matter. A request later reaches
// the shared state through handlers bound to this object. The asynchronous start and end of the
// Twitch client are kept apart in two coroutines, because a constructor and a destructor cannot
// wait.
Application::Application(util::Config config, AppPaths paths, asio::io_context& io, std::unique_ptr<core::Store> store)
    : config_(std::move(config)), paths_(std::move(paths)), io_(io), store_(std::move(store)) {
  std::optional<std::string> folder_problem;
  if (paths_.data_file) {
    if (!store_) {
      auto files = std::make_unique<storage::FileStore>(*paths_.data_file);
      try {
        files->lock_folder();  // before anything writes there
      } catch (const storage::FolderInUse&) {
        throw;  // a second program on the folder: the caller hands over to the first
      } catch (const std::exception& e) {
        folder_problem = e.what();  // no folder costs saving, not the whole program
      }
      // The store is kept even when locking failed, because the save queue below dereferences it;
      // the noted problem reaches the state once that exists.
      store_ = std::move(files);
    }
    saves_ = std::make_unique<SaveQueue>(*store_, io_.get_executor());
  }
  // The store pointer is null when there is neither a data file nor a given store, and the save
  // queue is null whenever there is no data file.
  state_ = std::make_unique<core::AppState>(clock_, store_.get());
  if (folder_problem) state_->start_without_folder(*folder_problem);
  state_->set_save_sink(saves_.get());
  router_.set_save_queue(saves_.get());
  router_.set_background_workers(workers_.executor());
  router_.set_snapshot_writer([this](bool live) {
    return live ? state_->live_state_text() : state_->public_state_text();
  });
  // With no resource folder set, a static folder of "app/static" gives "app".
  auto resource_dir = paths_.resource_dir.empty() ? paths_.static_dir.parent_path() : paths_.resource_dir;
  provider_ = recognition::create_provider(config_, resource_dir, workers_.executor());
  // Until a data folder is known, the lookup source answers with a null library.
  listening::LibraryLookup::Source library = [] { return std::shared_ptr<const library::MusicLibrary>(); };
  if (auto folder = data_folder()) {
    music_library_ = std::make_unique<library::LibraryService>(library::library_folder(*folder));
    // The lambda holds a plain pointer; music_library_ is declared before listening_, so it is
    // destroyed after the service that calls this.
    library = [service = music_library_.get()] { return service->library(); };
  }
  listening_ = std::make_unique<listening::ListeningService>(*state_, io_.get_executor(), workers_.executor(),
                                                             std::move(library), *provider_,
                                                             config_.recognition_timeout);
  state_->set_recognition_provider(provider_->name());
  std::optional<std::filesystem::path> discogs_auth;
  if (auto folder = data_folder()) discogs_auth = *folder / "discogs-auth.json";
  discogs_ = std::make_unique<discogs::DiscogsClient>(discogs::DiscogsOptions::from_config(config_),
                                                      discogs_auth, clock_);
  state_->bind_discogs_status([this] { return discogs_->public_status(); });
  // The application is passed on while still under construction: the state and Discogs client
  // exist by now, but twitch_chat_ stays null until this call returns.
  twitch_chat_ = make_twitch_chat(*this);
  register_routes();
}

// Stopping in the body comes before any member is destroyed; left to member order, the workers
// would go after nearly everything they work on.
Application::~Application() { workers_.stop(); }

std::optional<std::filesystem::path> Application::data_folder() const {
  if (!paths_.data_file) return std::nullopt;
  return paths_.data_file->parent_path();
}

void Application::register_routes() {
  add_page_routes(*this, router_);
  add_housekeeping_routes(*this, router_);
  add_track_control_routes(*this, router_);
  add_branding_routes(*this, router_);
  add_history_routes(*this, router_);
  add_set_routes(*this, router_);
  add_tracklist_routes(*this, router_);
  add_vinyl_library_routes(*this, router_);
  add_music_library_routes(*this, router_);
  add_discogs_routes(*this, router_);
  add_twitch_routes(*this, router_);
  add_display_routes(*this, router_);
  add_recognition_routes(*this, router_);
  add_witness_routes(*this, router_);
}

Response state_response(Application&) {
  Response response{200, "application/json", {}, {}};
  response.state_snapshot = true;
  return response;
}

asio::awaitable<void> Application::initialize_runtime() {
  state_->warm_up_saving();  // on the loop's own heap, which the start trimmed
  co_await twitch_chat_->startup();
}

asio::awaitable<void> Application::cleanup_runtime() { co_await twitch_chat_->shutdown(); }

}  // namespace corvane::server
