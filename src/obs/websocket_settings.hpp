// Where OBS keeps its obs-websocket server settings, and what they say. obs-websocket 5.3
// and later (OBS 30 on) write plugin_config/obs-websocket/config.json; 5.0 to 5.2 (OBS 28
// and 29) keep the same settings in the [OBSWebSocket] section of OBS's global.ini.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/config.hpp"

namespace corvane::obs {

// OBS's own settings folder ("obs-studio") on this platform.
std::filesystem::path obs_config_folder(const util::EnvLookup& env = util::process_env);

// <folder>/plugin_config/obs-websocket/config.json
std::filesystem::path obs_websocket_settings_path(const util::EnvLookup& env = util::process_env);

// <folder>/global.ini
std::filesystem::path obs_global_settings_path(const util::EnvLookup& env = util::process_env);

struct ObsWebSocketSettings {
  std::filesystem::path file;  // where they were read
  bool server_enabled = false;
  int server_port = 4455;  // read only when the server is enabled
  // The user's OBS password: for the authentication string only, never logged or kept.
  std::string server_password;
};

// The settings, or why there are none to use (a sentence for the log, without secrets).
struct ObsWebSocketLookup {
  std::optional<ObsWebSocketSettings> settings;
  std::string why_none;
};

// Reads `json_file`; only when it does not exist, the [OBSWebSocket] section of `ini_file`.
// A file that exists but cannot be read or parsed gives no settings. Throws ObsError when
// an enabled server's port is not a port number.
ObsWebSocketLookup find_obs_websocket_settings(const std::filesystem::path& json_file,
                                               const std::filesystem::path& ini_file);

}  // namespace corvane::obs
