// DiscogsClient: catalogue lookups on the Discogs public API and the DJ's account connection
// and collection through the Corvane service, with a small result cache and the session file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "net/async_lock.hpp"
#include "net/http_types.hpp"
#include "net/url.hpp"
#include "util/config.hpp"
#include "util/version.hpp"

namespace corvane::discogs {

namespace json = boost::json;

// Sent to both services: the fixed product token (not the program version) and the web site.
inline constexpr std::string_view USER_AGENT = CORVANE_DISCOGS_PRODUCT_TOKEN " +https://corvane.app";
inline constexpr double SEARCH_CACHE_SECONDS = 600;
inline constexpr double RELEASE_CACHE_SECONDS = 86'400;
inline constexpr double COLLECTION_CACHE_SECONDS = 300;

// Every failure of the client; the text is meant for the DJ.
struct DiscogsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct DiscogsOptions {
  std::string api_base;         // the Corvane service, without a trailing "/"
  std::string discogs_api_url;  // the Discogs public API
  std::string discogs_web_url;  // the Discogs web site (release pages)
  std::chrono::milliseconds timeout{std::chrono::seconds(25)};

  static DiscogsOptions from_config(const util::Config& config);
};

class DiscogsClient {
 public:
  // Reads the session file at once. Without `auth_path` the session lives in memory only.
  DiscogsClient(DiscogsOptions options, std::optional<std::filesystem::path> auth_path, core::Clock& clock);

  json::object public_status() const;
  bool connected() const { return !session_id_.empty(); }
  const std::string& username() const { return username_; }
  std::string release_page(std::int64_t release_id) const;
  const std::string& web_base() const { return options_.discogs_web_url; }

  // The Discogs authorization address for the DJ's browser.
  boost::asio::awaitable<std::string> begin_connect(std::string callback_url);
  boost::asio::awaitable<void> finish_connect(std::string token, std::string verifier);
  boost::asio::awaitable<void> disconnect();

  boost::asio::awaitable<json::object> search(std::string query);
  boost::asio::awaitable<json::object> release(std::int64_t release_id);
  // One page of the collection exactly as the Corvane service returns it.
  boost::asio::awaitable<json::object> collection(std::int64_t page);

  void load_auth();
  void save_auth() const;

 private:
  struct CacheEntry {
    double expires_at;
    json::object result;
  };

  const json::object* cached(const std::string& key);
  void store(const std::string& key, json::object result, double lifetime);
  void forget_collection_pages();

  boost::asio::awaitable<json::object> service_request(std::string method, std::string path, net::Params query,
                                                       std::optional<json::object> body, bool with_session);
  boost::asio::awaitable<json::object> discogs_get(std::string path, net::Params query);
  boost::asio::awaitable<net::HttpResponse> send(net::HttpRequest request);

  DiscogsOptions options_;
  std::optional<std::filesystem::path> auth_path_;
  core::Clock& clock_;
  std::string session_id_;
  std::string username_;
  std::string request_token_;
  std::map<std::string, CacheEntry, std::less<>> cache_;
  // Held around connecting and disconnecting; a disconnect counts up `generation_` before
  // it waits for the lock, so a connection step that was waiting on the service gives up.
  net::AsyncLock connection_lock_;
  std::uint64_t generation_ = 0;
};

}  // namespace corvane::discogs
