// Client for Shazam's public web recognition service: signature, tag request, answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/track.hpp"
#include "recognition/signature.hpp"
#include "util/config.hpp"

namespace corvane::net {
class HttpClient;
}

namespace corvane::recognition {

struct ShazamWebOptions {
  std::string base_url = util::service_url::kShazam;
  // Below the caller's 20 s for the whole recognition, so a slow service is reported as such.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  // IANA zone name sent with each request; empty: the computer's own zone.
  std::string timezone;
  // Source of timestamps; empty: the system clock.
  std::function<core::SystemTime()> now;
  Interpolation interpolation = Interpolation::clamped;
  // Decodes and signs one sample, on the client's signing thread; empty: the real decoder
  // and signature. Tests replace it to watch where and when signing runs.
  std::function<Signature(const std::string& file_bytes, Interpolation)> sign;
  // Where samples are decoded and signed: the program's background workers; empty: a thread
  // of the client's own.
  boost::asio::any_io_executor signer;
};

// The options the settings give: the service's address.
ShazamWebOptions web_options(const util::Config& config);

class ShazamWebClient {
 public:
  explicit ShazamWebClient(ShazamWebOptions options = {});
  explicit ShazamWebClient(const util::Config& config);
  ~ShazamWebClient();
  ShazamWebClient(const ShazamWebClient&) = delete;
  ShazamWebClient& operator=(const ShazamWebClient&) = delete;

  // The service's JSON answer for one sound file. Throws AudioDecodeError for bytes that
  // are not a readable sound file, ShazamWebError when the service is unreachable, refuses
  // (rate limit, error status) or answers with something other than a JSON object, and
  // net::TimeoutError when no answer arrives within the time limit.
  // read_service_answer() (provider.hpp) reads the track from it.
  boost::asio::awaitable<boost::json::object> lookup(std::string file_bytes);

 private:
  ShazamWebOptions options_;
  std::unique_ptr<net::HttpClient> http_;
  // Decodes and signs samples, so that the event loop keeps serving meanwhile.
  std::unique_ptr<boost::asio::thread_pool> own_signer_;
  boost::asio::any_io_executor signer_;
};

}  // namespace corvane::recognition
