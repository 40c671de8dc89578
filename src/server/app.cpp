// The application: the process-wide objects in their fixed order, the route table and
// the start-up and clean-up hooks.
#include "server/app.hpp"

#include "library/local_step.hpp"
#include "util/log.hpp"

namespace corvane::server {

Application::Application(util::Config config, AppPaths paths, asio::io_context& io)
    : config_(std::move(config)), paths_(std::move(paths)), io_(io) {
  if (paths_.data_file) {
    store_ = std::make_unique<storage::FileStore>(*paths_.data_file);
    store_->lock_folder();  // before anything reads or writes there
  }
  state_ = std::make_unique<core::AppState>(clock_, store_.get());
  auto resource_dir = paths_.resource_dir.empty() ? paths_.static_dir.parent_path() : paths_.resource_dir;
  provider_ = recognition::create_provider(config_, resource_dir);
  if (auto folder = data_folder()) provider_ = with_music_library(library::library_folder(*folder), std::move(provider_));
  state_->recognition_provider = provider_->name();
  std::optional<std::filesystem::path> discogs_auth;
  if (auto folder = data_folder()) discogs_auth = *folder / "discogs-auth.json";
  discogs_ = std::make_unique<discogs::DiscogsClient>(discogs::DiscogsOptions::from_config(config_),
                                                      discogs_auth, clock_);
  state_->discogs_status = [this] { return discogs_->public_status(); };
  twitch_chat_ = make_twitch_chat(*this);
  register_routes();
}

Application::~Application() = default;

std::unique_ptr<recognition::RecognitionProvider> with_music_library(
    const std::filesystem::path& store, std::unique_ptr<recognition::RecognitionProvider> provider) {
  std::error_code ec;
  if (!std::filesystem::exists(store / "data.mdb", ec)) return provider;  // the DJ has not added music
  try {
    auto library = std::make_shared<const library::MusicLibrary>(store);
    return std::make_unique<library::LocalFirstProvider>(std::move(library), std::move(provider));
  } catch (const std::exception& e) {
    util::app_log().error("The music library could not be opened; recognising without it", e);
    return provider;
  }
}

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
  add_discogs_routes(*this, router_);
  add_twitch_routes(*this, router_);
  add_display_routes(*this, router_);
  add_recognition_routes(*this, router_);
}

Response state_response(Application& app) {
  return Response{200, "application/json", app.state().public_state_text(), {}};
}

asio::awaitable<void> Application::initialize_runtime() { co_await twitch_chat_->startup(); }

asio::awaitable<void> Application::cleanup_runtime() { co_await twitch_chat_->shutdown(); }

}  // namespace corvane::server
