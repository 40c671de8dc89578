// The engine's only source of time, injected so tests can drive it.
#pragma once

#include <chrono>

namespace corvane::core {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds of a monotonic clock, with fractions.
  virtual double monotonic() = 0;
  virtual SystemTime utc_now() = 0;
};

class SystemClock final : public Clock {
 public:
  double monotonic() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  SystemTime utc_now() override { return std::chrono::system_clock::now(); }
};

}  // namespace corvane::core
