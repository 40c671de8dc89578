// When the chat connection is tried again and when the device authorization is polled:
// plain arithmetic on time points, so that the rules can be checked without waiting. The
// I/O loops only wait until the time points these give.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::twitch {

using SteadyTime = std::chrono::steady_clock::time_point;

// How an attempt at the chat connection ended.
enum class Outcome {
  retry,          // the connection failed in a way that a new attempt may mend
  authorization,  // the account's authorization ended: forget the credentials and stop
  other,          // anything else: stop and show the message
};

// The wait before the next attempt after a failed one: 2 s at first, doubled after each
// failure up to 30 s, and back to 2 s once an attempt has joined the channel.
class ReconnectBackoff {
 public:
  static constexpr int kFirstSeconds = 2;
  static constexpr int kLongestSeconds = 30;

  struct Retry {
    int seconds;    // the wait as the DJ is told it
    SteadyTime at;  // when the next attempt starts
  };

  // The attempt joined the channel.
  void joined() { delay_seconds_ = kFirstSeconds; }
  // An attempt failed at `now`; `second` is the length of one second (tests shorten it).
  Retry failed(SteadyTime now, std::chrono::milliseconds second);
  int delay_seconds() const { return delay_seconds_; }

 private:
  int delay_seconds_ = kFirstSeconds;
};

// The device authorization's polling: every `interval` seconds (at least one) until the
// code's lifetime (at least 30 s) has passed.
class DevicePolling {
 public:
  DevicePolling(SteadyTime start, std::int64_t interval_seconds, std::int64_t lifetime_seconds,
                std::chrono::milliseconds second);
  bool expired(SteadyTime now) const { return now >= deadline_; }
  SteadyTime next_poll(SteadyTime now) const { return now + interval_; }
  // Twitch asked to slow down: the interval grows by five seconds.
  void slow_down() { interval_ += 5 * second_; }
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  std::chrono::milliseconds second_;
  std::chrono::milliseconds interval_;
  SteadyTime deadline_;
};

}  // namespace corvane::twitch
