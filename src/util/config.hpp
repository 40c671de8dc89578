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

struct Config {
  int port = 8765;
  std::string recognition_provider = "test";
  std::optional<std::string> shazamkit_helper;
  std::optional<std::string> enable_shazamkit;
  std::string twitch_client_id;

  std::string shazam_url = "https://amp.shazam.com";
  std::string twitch_id_url = "https://id.twitch.tv";
  std::string twitch_api_url = "https://api.twitch.tv";
  std::string twitch_chat_url = "wss://irc-ws.chat.twitch.tv:443";
  std::string discogs_api_url = "https://api.discogs.com";
  std::string discogs_web_url = "https://www.discogs.com";
  std::string api_base = "https://api.corvane.app";
  std::string update_manifest;
  std::string download_page;

  // Internal limits, not read from the environment (tests shorten them).
  std::chrono::milliseconds recognition_timeout{std::chrono::seconds(20)};

  // Throws ConfigError for a CORVANE_PORT that is not a whole number from 0 to 65535.
  static Config from_environment(const EnvLookup& env = process_env);
};

}  // namespace corvane::util
