// The application: the process-wide objects in their fixed order, the route table and
// the start-up and clean-up hooks.
#include "server/app.hpp"

namespace corvane::server {

Application::Application(util::Config config, AppPaths paths, asio::io_context& io)
    : config_(std::move(config)), paths_(std::move(paths)), io_(io) {
  if (paths_.data_file) store_ = std::make_unique<storage::FileStore>(*paths_.data_file);
  state_ = std::make_unique<core::AppState>(clock_, store_.get());
  register_routes();
}

Application::~Application() = default;

std::optional<std::filesystem::path> Application::data_folder() const {
  if (!paths_.data_file) return std::nullopt;
  return paths_.data_file->parent_path();
}

void Application::register_routes() {
  add_page_routes(*this, router_);
  add_vinyl_library_routes(*this, router_);
}

Response state_response(Application& app) {
  return Response{200, "application/json", app.state().public_state_text(), {}};
}

asio::awaitable<void> Application::initialize_runtime() { co_return; }

asio::awaitable<void> Application::cleanup_runtime() { co_return; }

}  // namespace corvane::server
