// The real application and HTTP server in-process on a free port, on its own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "server/app.hpp"
#include "server/save_queue.hpp"
#include "server/server_runner.hpp"
#include "support/http_call.hpp"

namespace corvane::testing {

struct TestServerOptions {
  util::Config config;
  // The data file; none keeps the state in memory only.
  std::optional<std::filesystem::path> data_file;
  std::filesystem::path static_dir;  // empty: the project's static/
  // Stands in for the data file's store when set (a slow disk, say).
  std::function<std::unique_ptr<core::Store>(const std::filesystem::path& data_file)> make_store;
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return port_; }
  server::Application& app() { return *app_; }

  HttpResult get(const std::string& target, const CallOptions& options = {}) const {
    return http_call(port_, "GET", target, "", options);
  }
  HttpResult post(const std::string& target, const std::string& body = "", const CallOptions& options = {}) const {
    return http_call(port_, "POST", target, body, options);
  }
  HttpResult post_json(const std::string& target, const boost::json::value& body) const;

  // Runs `fn` on the server's event loop and waits for its result: the only safe way for
  // a test to look at or arrange the state while the server runs. What `fn` saved is on
  // disk when this returns, as it is when a request that changed the state is answered.
  template <typename F>
  auto on_loop(F&& fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    struct FlushAfter {
      server::Application& app;
      ~FlushAfter() {
        if (auto* saves = app.save_queue()) saves->flush();
      }
    } flush_after{*app_};
    return result.get();
  }

  void stop();

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<server::Application> app_;
  std::unique_ptr<server::ServerRunner> runner_;
  std::thread thread_;
  unsigned short port_ = 0;
};

}  // namespace corvane::testing
