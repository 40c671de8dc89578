// The real application and HTTP server in-process on a free port, on its own thread.
#include "support/test_server.hpp"

#include "util/log.hpp"

namespace corvane::testing {

TestServer::TestServer(TestServerOptions options) {
  util::set_stderr_logging(false);
  if (options.static_dir.empty()) options.static_dir = std::filesystem::path(CORVANE_SOURCE_DIR) / "static";
  server::AppPaths paths{options.static_dir, options.data_file};
  std::unique_ptr<core::Store> store;
  if (options.make_store && options.data_file) store = options.make_store(*options.data_file);
  app_ = std::make_unique<server::Application>(options.config, paths, io_, std::move(store));
  runner_ = std::make_unique<server::ServerRunner>(*app_);
  port_ = runner_->bind(0);
  thread_ = std::thread([this] { runner_->run(); });
  // The start-up hook has run once the loop answers a posted task.
  on_loop([] { return 0; });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (!thread_.joinable()) return;
  runner_->stop();
  thread_.join();
}

HttpResult TestServer::post_json(const std::string& target, const boost::json::value& body) const {
  CallOptions options;
  options.headers.emplace_back("Content-Type", "application/json");
  return http_call(port_, "POST", target, boost::json::serialize(body), options);
}

}  // namespace corvane::testing
