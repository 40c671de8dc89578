// The launcher's addresses, the probe of a running control server and the readiness wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "obs/obs_refresh.hpp"

namespace corvane::launcher {

#if defined(__APPLE__)
inline constexpr bool is_macos = true;
#else
inline constexpr bool is_macos = false;
#endif

inline constexpr std::string_view kHost = "127.0.0.1";

// The control page (APP_URL) and the overlay page (OVERLAY_URL) on the given port.
std::string app_url(int port);
std::string overlay_url(int port);

// True only when Corvane ZERA itself serves on 127.0.0.1:port: its live view (or, from an
// older instance, its state route) answers 200 within `timeout` each, naming the program and
// carrying a state snapshot. Anything else on the port is no instance to hand over to.
bool server_is_running(int port, std::chrono::milliseconds timeout = std::chrono::seconds(1));

// The OBS refresh on a fresh event loop of the calling thread; any failure counts as 0.
int refresh_obs_quietly(const obs::ObsRefreshSettings& settings);

struct ReadinessWait {
  std::function<bool()> probe;
  std::function<int()> refresh_obs;
  std::function<void(const std::string&)> post_status;
  std::function<void()> open_control_page;
  int attempts = 60;
  std::chrono::milliseconds pause{100};
  const std::atomic<bool>* cancelled = nullptr;  // checked between attempts
};

// Probes until the server answers, then refreshes OBS, posts the running status and opens
// the control page; after the last failed attempt posts the failure text. True when ready.
bool wait_until_ready(const ReadinessWait& wait);

}  // namespace corvane::launcher
