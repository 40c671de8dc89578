// The route table: exact paths, "{name}" segments and one prefix route for static files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/http.hpp"

namespace corvane::server {

class SaveQueue;

class Router {
 public:
  // From now on every handler's answer waits until what it saved is on disk.
  void set_save_queue(SaveQueue* queue) { hooks_->save_queue = queue; }
  // Writes the snapshot of answers marked `state_snapshot`: whole, or the live view.
  void set_snapshot_writer(std::function<std::string(bool live)> writer) { hooks_->snapshot = std::move(writer); }
  // Where the matched requests parse large bodies (see Request::background).
  void set_background_workers(asio::any_io_executor workers) { hooks_->background = std::move(workers); }

  // What every handler's answer passes through; shared with the wrapped handlers.
  struct Hooks {
    SaveQueue* save_queue = nullptr;
    std::function<std::string(bool live)> snapshot;
    asio::any_io_executor background;
  };

  // `pattern` is a path whose segments may be "{name}" (exactly one segment each).
  void add(std::string method, std::string pattern, Handler handler);
  // Every path that starts with `prefix`; the rest is the path parameter "path".
  void add_prefix(std::string method, std::string prefix, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // null: see status
    int status = 200;                  // 404 for an unknown path, 405 for a wrong method
  };
  // GET routes also answer HEAD. Fills the request's path parameters (and its background
  // workers) on a match.
  Match match(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::string prefix;
    Handler handler;
  };
  std::vector<Route> routes_;
  // Shared with the handlers, which are wrapped before the hooks are set.
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
};

}  // namespace corvane::server
