// A clock the test moves by hand.
#pragma once

#include "core/clock.hpp"

namespace corvane::testing {

class FakeClock final : public core::Clock {
 public:
  double monotonic() override { return now_; }
  core::SystemTime utc_now() override {
    return core::SystemTime(std::chrono::microseconds(1'765'800'000'000'000LL) +
                            std::chrono::microseconds(static_cast<long long>(now_ * 1e6)) +
                            std::chrono::microseconds(++ticks_));
  }
  void set(double seconds) { now_ = seconds; }
  void advance(double seconds) { now_ += seconds; }

 private:
  double now_ = 1000.0;
  long long ticks_ = 0;  // every record made gets its own updated_at
};

}  // namespace corvane::testing
