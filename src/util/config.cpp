// Settings read once at start from the environment.
#include "util/config.hpp"

#include <cstdlib>

#include "util/build_settings.hpp"
#include "util/json_util.hpp"

namespace corvane::util {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Config Config::from_environment(const EnvLookup& env) {
  Config config;
  // Set before the environment is read, so these built-in values stand wherever no variable
  // replaces them.
  config.update_manifest = CORVANE_DEFAULT_UPDATE_MANIFEST;
  config.download_page = CORVANE_DEFAULT_DOWNLOAD_PAGE;
  config.twitch_client_id = CORVANE_DEFAULT_TWITCH_CLIENT_ID;

  if (auto port = env("CORVANE_PORT")) {
    auto number = whole_number(json::value(*port));
    // whole_number also takes a sign, which a port may not have: "+80" parses as 80 but is refused
    // here, while " 80 " passes both tests. With the minus sign ruled out, the range test needs
    // only its upper bound. A variable that is present but empty gives no number and throws,
    // unlike the text settings below.
    bool digits_only = !trim(*port).empty() && trim(*port).find_first_not_of("0123456789") == std::string::npos;
    if (!number || !digits_only || *number > 65535) {
      throw ConfigError("CORVANE_PORT must be a whole number from 0 to 65535, not \"" + *port + "\"");
    }
    config.port = static_cast<int>(*number);
  }
  // An empty variable counts as unset and leaves the default in place.
  auto text = [&](const char* name, std::string& target) {
    if (auto value = env(name); value && !value->empty()) target = *value;
  };
  auto url = [&](const char* name, std::string& target) {
    text(name, target);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
  };
  // Present but empty is kept: it is an unknown provider, not the default.
  if (auto value = env("CORVANE_RECOGNITION_PROVIDER")) config.recognition_provider = *value;
  if (auto value = env("CORVANE_SHAZAMKIT_HELPER"); value && !value->empty()) config.shazamkit_helper = value;
  // Taken as it is, so unset and empty remain distinguishable.
  config.enable_shazamkit = env("CORVANE_ENABLE_SHAZAMKIT");
  text("CORVANE_TWITCH_CLIENT_ID", config.twitch_client_id);
  url("CORVANE_SHAZAM_URL", config.shazam_url);
  url("CORVANE_TWITCH_ID_URL", config.twitch_id_url);
  url("CORVANE_TWITCH_API_URL", config.twitch_api_url);
  url("CORVANE_TWITCH_CHAT_URL", config.twitch_chat_url);
  url("CORVANE_DISCOGS_API_URL", config.discogs_api_url);
  url("CORVANE_DISCOGS_WEB_URL", config.discogs_web_url);
  url("CORVANE_API_BASE", config.api_base);
  text("CORVANE_UPDATE_MANIFEST", config.update_manifest);
  text("CORVANE_DOWNLOAD_PAGE", config.download_page);
  return config;
}

}  // namespace corvane::util
