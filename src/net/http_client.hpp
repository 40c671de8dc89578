// Coroutine HTTP(S) client: one request at a time per call, an overall time limit,
// redirects followed, certificates checked against the system store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "net/http_types.hpp"

namespace corvane::net {

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throws TimeoutError when `request.timeout` passes, NetworkError when no complete
  // answer arrives. Any HTTP status is an answer, not an error.
  boost::asio::awaitable<HttpResponse> request(HttpRequest request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::net
