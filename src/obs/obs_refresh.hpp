// Reloads this program's overlay in a running OBS: obs-websocket 5 client that rewrites
// the address of every browser source showing the local overlay.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "obs/obs_error.hpp"
#include "obs/websocket_settings.hpp"

namespace corvane::obs {

struct ObsRefreshSettings {
  int overlay_port = 8765;  // the control server's port
  std::filesystem::path settings_file;  // OBS's obs-websocket config.json
  // OBS's global.ini, read only when settings_file does not exist (OBS 28 and 29).
  std::filesystem::path global_settings_file;
  // Each receive, and the wait for OBS's close reply.
  std::chrono::milliseconds receive_limit{std::chrono::seconds(2)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(3)};
};

ObsRefreshSettings default_obs_refresh_settings(int overlay_port);

// The number of browser sources rewritten. 0 without connecting when no settings file can
// be used or the server is not enabled (said once in the log); 0 when OBS does not confirm
// the identification. Network failures and unusable answers are thrown.
boost::asio::awaitable<int> refresh_obs_browser_sources(ObsRefreshSettings settings);

// Logs at INFO why a refresh rewrote nothing; `reason` carries no secrets.
void log_refresh_skipped(std::string_view reason);

}  // namespace corvane::obs
