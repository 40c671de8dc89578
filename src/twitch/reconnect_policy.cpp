// The Twitch client's timing rules as plain arithmetic.
#include "twitch/reconnect_policy.hpp"

#include <algorithm>

namespace corvane::twitch {

ReconnectBackoff::Retry ReconnectBackoff::failed(SteadyTime now, std::chrono::milliseconds second) {
  Retry retry{delay_seconds_, now + delay_seconds_ * second};
  // Doubled only after the current wait was handed out: failures in a row give 2, 4, 8, 16 and
  // then 30 s, as the cap cuts 32 to 30.
  delay_seconds_ = std::min(delay_seconds_ * 2, kLongestSeconds);
  return retry;
}

// The lower bounds guard against odd replies: an interval of 0 still polls once a second, and a
// lifetime of 10 still lasts 30.
DevicePolling::DevicePolling(SteadyTime start, std::int64_t interval_seconds, std::int64_t lifetime_seconds,
                             std::chrono::milliseconds second)
    : second_(second),
      interval_(std::max<std::int64_t>(interval_seconds, 1) * second),
      deadline_(start + std::max<std::int64_t>(lifetime_seconds, 30) * second) {}

}  // namespace corvane::twitch
