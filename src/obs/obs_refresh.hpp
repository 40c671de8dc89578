// Reloads this program's overlay in a running OBS: obs-websocket 5 client that rewrites
// the address of every browser source showing the local overlay.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "util/config.hpp"

namespace corvane::obs {

struct ObsRefreshSettings {
  int overlay_port = 8765;  // the control server's port
  std::filesystem::path settings_file;  // OBS's obs-websocket config.json
  // Each receive, and the wait for OBS's close reply.
  std::chrono::milliseconds receive_limit{std::chrono::seconds(2)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(3)};
};

// OBS answered something this client cannot use (not JSON, not an object, a bad port).
struct ObsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where OBS keeps its obs-websocket settings on this platform.
std::filesystem::path obs_websocket_settings_path(const util::EnvLookup& env = util::process_env);

ObsRefreshSettings default_obs_refresh_settings(int overlay_port);

// The number of browser sources rewritten. 0 without connecting when the settings file is
// missing, unreadable or not JSON, or the server is not enabled; 0 when OBS does not
// confirm the identification. Network failures and unusable answers are thrown.
boost::asio::awaitable<int> refresh_obs_browser_sources(ObsRefreshSettings settings);

}  // namespace corvane::obs
