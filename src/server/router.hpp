// The route table: exact paths, "{name}" segments and one prefix route for static files.
#pragma once

#include <string>
#include <vector>

#include "server/http.hpp"

namespace corvane::server {

class Router {
 public:
  // `pattern` is a path whose segments may be "{name}" (exactly one segment each).
  void add(std::string method, std::string pattern, Handler handler);
  // Every path that starts with `prefix`; the rest is the path parameter "path".
  void add_prefix(std::string method, std::string prefix, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // null: see status
    int status = 200;                  // 404 for an unknown path, 405 for a wrong method
  };
  // GET routes also answer HEAD. Fills the request's path parameters on a match.
  Match match(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::string prefix;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace corvane::server
