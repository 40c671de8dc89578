// Cancels a coroutine's pending operation when a deadline passes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

namespace corvane::net {

// The timer's handler may already be queued when the coroutine that owns the guard ends:
// it reaches the guard's state only through shared ownership, and calls `on_expiry`
// (which may refer to the coroutine's locals) only while the guard still exists.
class DeadlineGuard {
 public:
  DeadlineGuard(const boost::asio::any_io_executor& executor, boost::asio::steady_timer::time_point deadline,
                std::function<void()> on_expiry);
  ~DeadlineGuard() { disarm(); }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

  bool expired() const { return state_->expired; }
  // From now on the deadline changes nothing.
  void disarm();

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::net
