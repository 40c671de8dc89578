// A scriptable HTTP server on 127.0.0.1 for standing in for outside services in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.hpp"
#include "net/url.hpp"

namespace corvane::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded, without the query
  net::Params query;
  net::Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return net::find_header(headers, name); }
};

struct ScriptedResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  net::Headers headers;
  // Wait this long before answering (to exercise client time limits).
  std::chrono::milliseconds delay{0};
};

ScriptedResponse json_answer(std::string body, int status = 200);
ScriptedResponse text_answer(std::string body, int status = 200);

// Serves on its own thread from construction to destruction. Requests that match no rule
// are answered 404 and recorded like all others.
class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // `path` matches the decoded path exactly, or by prefix when it ends in "*". A later rule
  // for the same method and path replaces the earlier one.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, ScriptedResponse response);
  // Answers in turn; the last one keeps being served.
  void script(std::string method, std::string path, std::vector<ScriptedResponse> responses);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::fakes
