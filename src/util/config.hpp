// Settings read once at start from the environment and passed down from there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::util {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

std::optional<std::string> process_env(const char* name);

// A setting that cannot be used; the program stops before it serves anything.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The outside services' real addresses; the CORVANE_*_URL settings replace them (tests point
// them at local fakes).
namespace service_url {
inline constexpr const char* kShazam = "https://amp.shazam.com";
inline constexpr const char* kTwitchId = "https://id.twitch.tv";
inline constexpr const char* kTwitchApi = "https://api.twitch.tv";
inline constexpr const char* kTwitchChat = "wss://irc-ws.chat.twitch.tv:443";
inline constexpr const char* kDiscogsApi = "https://api.discogs.com";
inline constexpr const char* kDiscogsWeb = "https://www.discogs.com";
inline constexpr const char* kApiBase = "https://api.corvane.app";
}  // namespace service_url

struct Config {
  int port = 8765;
  std::string recognition_provider = "test";
  std::optional<std::string> shazamkit_helper;
  std::optional<std::string> enable_shazamkit;
  std::string twitch_client_id;

  std::string shazam_url = service_url::kShazam;
  std::string twitch_id_url = service_url::kTwitchId;
  std::string twitch_api_url = service_url::kTwitchApi;
  std::string twitch_chat_url = service_url::kTwitchChat;
  std::string discogs_api_url = service_url::kDiscogsApi;
  std::string discogs_web_url = service_url::kDiscogsWeb;
  std::string api_base = service_url::kApiBase;
  std::string update_manifest;
  std::string download_page;

  // Internal limits, not read from the environment (tests shorten them).
  std::chrono::milliseconds recognition_timeout{std::chrono::seconds(20)};

  // Throws ConfigError for a CORVANE_PORT that is not a whole number from 0 to 65535.
  static Config from_environment(const EnvLookup& env = process_env);
};

}  // namespace corvane::util
