// Stopping a worker thread: a stop flag that also wakes the thread's condition-variable waits,
// and an owner that asks its thread to stop and joins it when it goes.
//
// These stand in for std::jthread and std::stop_token, which the C++ libraries of the oldest
// macOS toolchains we build with do not have.
//
//   util::StoppableThread worker([this](util::StopSignal& stop) {
//     std::unique_lock lock(mutex_);
//     while (stop.wait(lock, wake_, [&] { return !jobs_.empty(); })) { ... }
//   });
//   // ~StoppableThread: stop requested, wait woken (returns false), thread joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::util {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool stop_requested() const noexcept { return stopped_.load(); }

  // Sets the flag and wakes every wait in progress on this signal. Call it without holding
  // the mutex of a thread that may be waiting (it locks that mutex to wake the thread).
  void request_stop();

  // As `cv.wait(lock, ready)`, but also ends once stop is requested. Returns `ready()`, so
  // false means the wait ended for the stop. `lock` is held again on return; while waiting it
  // may be released and taken again, like any condition-variable wait.
  template <class Predicate>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Predicate ready) {
    return wait_until(lock, cv, std::chrono::steady_clock::time_point::max(), std::move(ready));
  }

  // The same, giving up at `deadline` (false when `ready()` still does not hold then).
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    for (;;) {
      if (ready()) return true;
      if (stop_requested() || Clock::now() >= deadline) return false;
      Registration registered(*this, lock, cv);
      while (!ready() && !stop_requested()) {
        if (deadline == std::chrono::time_point<Clock, Duration>::max()) {
          cv.wait(lock);
        } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
          break;
        }
      }
      // Leaving the registration releases the lock for a moment: look again after it.
    }
  }

  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    return wait_until(lock, cv, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }

  // Pauses for `duration` unless stop is requested first. Returns false when it was.
  template <class Rep, class Period>
  bool sleep_for(const std::chrono::duration<Rep, Period>& duration) {
    std::mutex mutex;
    std::condition_variable never_notified;
    std::unique_lock lock(mutex);
    wait_for(lock, never_notified, duration, [] { return false; });
    return !stop_requested();
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };

  // Lists a waiting thread for `request_stop` while it waits. The thread's mutex is released
  // around the listing, so this signal's own mutex is never taken while holding it; that is
  // what lets `request_stop` lock the thread's mutex with its own held.
  class Registration {
   public:
    Registration(StopSignal& signal, std::unique_lock<std::mutex>& lock, std::condition_variable& cv);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    StopSignal& signal_;
    std::unique_lock<std::mutex>& lock_;
    Waiter waiter_;
  };

  std::atomic<bool> stopped_{false};
  std::mutex waiters_mutex_;
  std::vector<Waiter*> waiters_;
};

// Owns one thread. Its destructor requests stop and joins, so the thread never outlives the
// objects it uses: declare it after them. The body takes a `StopSignal&` or nothing.
class StoppableThread {
 public:
  StoppableThread() noexcept = default;

  template <class Body>
  explicit StoppableThread(Body body) : signal_(std::make_unique<StopSignal>()) {
    if constexpr (std::is_invocable_v<Body&, StopSignal&>) {
      thread_ = std::thread([body = std::move(body), signal = signal_.get()]() mutable { body(*signal); });
    } else {
      thread_ = std::thread(std::move(body));
    }
  }

  ~StoppableThread() { stop_and_join(); }

  StoppableThread(StoppableThread&& other) noexcept = default;
  // Stops and joins the thread this one owned before taking `other`'s.
  StoppableThread& operator=(StoppableThread&& other) noexcept;
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  bool joinable() const noexcept { return thread_.joinable(); }
  void request_stop();
  void join() { thread_.join(); }
  // The signal the body receives; null for a thread that was never started.
  StopSignal* stop_signal() noexcept { return signal_.get(); }

 private:
  void stop_and_join();

  std::unique_ptr<StopSignal> signal_;  // on the heap: stays put when the owner moves
  std::thread thread_;
};

}  // namespace corvane::util
