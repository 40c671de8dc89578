// The route table: exact paths, "{name}" segments and one prefix route for static files.
#include "server/router.hpp"

#include <exception>
#include <optional>

#include "server/failure_answers.hpp"
#include "server/save_queue.hpp"

namespace corvane::server {

namespace {

// Finds the handler for a request's path and method, and wraps each handler as it is added. Paths
// and patterns are split alike, without the first character: "/a/b" gives "a" and "b", "/a/" gives
// "a" and an empty segment. match() tries the routes in the order they were added and the first
// that fits wins, so a broad route hides later ones. The wrapper holds an answer or failure back
// until the saves are on disk, then fills in the snapshot.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "{}" is too short to be a parameter and matches only itself.
bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// A refusal (of the engine or an outside service) ends the handler with the answer the DJ
// reads. Whatever the handler saved is on disk before its answer goes out, refusal or not.
Handler adapted(Handler handler, std::shared_ptr<Router::Hooks> hooks) {
  return [handler = std::move(handler), hooks](Request& request) -> asio::awaitable<Response> {
    SaveQueue* saves = hooks->save_queue;
    std::uint64_t submitted_before = saves ? saves->submitted() : 0;
    std::optional<Response> response;
    // co_await is not allowed inside a catch block, so the failure is kept here and rethrown after
    // the wait for the disk.
    std::exception_ptr failure;
    try {
      response = co_await handler(request);
    } catch (...) {
      failure = answer_for_failure(request, std::current_exception());
    }
    if (saves && saves->submitted() != submitted_before) co_await saves->durable(saves->submitted());
    if (failure) std::rethrow_exception(failure);
    // Replaces any body the handler set, and comes after the wait, so the snapshot is taken as
    // late as possible.
    if (response->state_snapshot && hooks->snapshot) response->body = hooks->snapshot(request.prefers_minimal());
    co_return std::move(*response);
  };
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), {}, adapted(std::move(handler), hooks_)});
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(method), {}, std::move(prefix), adapted(std::move(handler), hooks_)});
}

Router::Match Router::match(Request& request) const {
  auto segments = split_path(request.path);
  bool path_known = false;
  for (const auto& route : routes_) {
    std::map<std::string, std::string, std::less<>> params;
    if (!route.prefix.empty()) {
      if (!request.path.starts_with(route.prefix)) continue;
      params["path"] = request.path.substr(route.prefix.size());
    } else {
      if (route.segments.size() != segments.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < segments.size() && same; ++i) {
        if (is_param(route.segments[i])) {
          // An empty segment never fills a parameter: "/a/" does not match "/a/{name}".
          if (segments[i].empty()) same = false;
          else params[route.segments[i].substr(1, route.segments[i].size() - 2)] = segments[i];
        } else {
          same = route.segments[i] == segments[i];
        }
      }
      if (!same) continue;
    }
    path_known = true;
    bool method_ok = route.method == request.method || (route.method == "GET" && request.method == "HEAD");
    // The search goes on, as a later route may have the same path with the right method. With GET
    // and POST on a path, DELETE passes both and ends in 405.
    if (!method_ok) continue;
    request.path_params = std::move(params);
    request.background = hooks_->background;
    // Points into routes_, so adding a route afterwards can leave it dangling. The running
    // coroutine also uses the wrapper's captures, which live in the route.
    return Match{&route.handler, 200};
  }
  return Match{nullptr, path_known ? 405 : 404};
}

}  // namespace corvane::server
