// Stopping worker threads: a stop must wake a thread from its condition-variable wait
// whenever it comes, and the owner must join before the objects the thread uses go away.
// A stop that is lost leaves a test hanging until CTest's time limit fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "util/stoppable_thread.hpp"

using corvane::util::StoppableThread;
using corvane::util::StopSignal;
using namespace std::chrono_literals;

namespace {

// A queue's worth of state: a mutex, a condition and the value the waiter waits for.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  bool has_mail = false;
  std::optional<bool> wait_result;  // what the worker's wait returned

  void post() {
    std::lock_guard lock(mutex);
    has_mail = true;
    changed.notify_all();
  }
  std::optional<bool> result() {
    std::lock_guard lock(mutex);
    return wait_result;
  }
};

// Waits once for mail and records what the wait returned.
StoppableThread waiting_worker(Mailbox& box) {
  return StoppableThread([&box](StopSignal& stop) {
    std::unique_lock lock(box.mutex);
    bool ready = stop.wait(lock, box.changed, [&] { return box.has_mail; });
    box.wait_result = ready;
  });
}

}  // namespace

TEST(StopSignal, WakesAWaitAndTheWaitSaysWhy) {
  {
    Mailbox box;
    {
      StoppableThread worker = waiting_worker(box);
    }  // stop requested and joined here, with no mail ever posted
    EXPECT_EQ(box.result(), false);
  }
  {
    Mailbox box;
    StoppableThread worker = waiting_worker(box);
    box.post();
    worker.join();
    EXPECT_EQ(box.result(), true);
    ASSERT_NE(worker.stop_signal(), nullptr);
    EXPECT_FALSE(worker.stop_signal()->stop_requested());
  }
  {
    // Ready and stopped at once: the caller learns the condition holds.
    Mailbox box;
    box.post();
    StopSignal stop;
    stop.request_stop();
    std::unique_lock lock(box.mutex);
    EXPECT_TRUE(stop.wait(lock, box.changed, [&] { return box.has_mail; }));
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST(StopSignal, AStopRacingTheStartOfAWaitIsNeverLost) {
  // The stop lands before, during or after the worker's first look at its condition.
  for (int round = 0; round < 2000; ++round) {
    Mailbox box;
    StoppableThread worker = waiting_worker(box);
    if (round % 3 == 1) std::this_thread::yield();
    worker.request_stop();
    worker.join();
    ASSERT_EQ(box.result(), false) << "round " << round;
  }
}

TEST(StopSignal, AStopJustAfterTheWaiterLookedAtItsConditionStillWakesIt) {
  // The stop is requested the moment the waiter has found its condition false, before it
  // sleeps: the narrowest window for a lost wake-up.
  for (int round = 0; round < 2000; ++round) {
    Mailbox box;
    StopSignal stop;
    std::atomic<int> looks{0};
    std::thread waiter([&] {
      std::unique_lock lock(box.mutex);
      box.wait_result = stop.wait(lock, box.changed, [&] {
        ++looks;
        return box.has_mail;
      });
    });
    while (looks < 2) {  // spins, to stop as soon as it can; the first look is before listing
    }
    stop.request_stop();
    waiter.join();
    ASSERT_EQ(box.result(), false) << "round " << round;
  }
}

TEST(StopSignal, OneStopWakesEveryWaiterOnEveryCondition) {
  StopSignal stop;
  Mailbox boxes[3];
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (Mailbox& box : boxes) {
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        std::unique_lock lock(box.mutex);
        if (!stop.wait(lock, box.changed, [&] { return box.has_mail; })) ++woken;
      });
    }
  }
  stop.request_stop();
  stop.request_stop();  // a second request changes nothing
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 6);
}

TEST(StopSignal, TimedWaitsEndAtTheirDeadlineOrAtTheStop) {
  StopSignal stop;
  Mailbox box;
  {
    std::unique_lock lock(box.mutex);
    EXPECT_FALSE(stop.wait_for(lock, box.changed, 5ms, [&] { return box.has_mail; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_TRUE(stop.sleep_for(1ms));

  // A long pause is cut short by the stop, through the owner that goes out of scope.
  std::atomic<int> slept = -1;
  {
    StoppableThread sleeper([&](StopSignal& signal) { slept = signal.sleep_for(24h); });
  }
  EXPECT_EQ(slept, 0);
}

TEST(StoppableThread, RunsBodiesWithoutASignalAndStopsTheOldThreadOnReassignment) {
  std::atomic<int> runs{0};
  {
    std::vector<StoppableThread> plain;
    for (int i = 0; i < 3; ++i) plain.emplace_back([&] { ++runs; });
  }
  EXPECT_EQ(runs, 3);

  Mailbox first;
  Mailbox second;
  StoppableThread worker = waiting_worker(first);
  worker = waiting_worker(second);  // the first worker is stopped and joined here
  EXPECT_EQ(first.result(), false);
  second.post();
  worker.join();
  EXPECT_EQ(second.result(), true);

  StoppableThread never_started;
  EXPECT_FALSE(never_started.joinable());
  EXPECT_EQ(never_started.stop_signal(), nullptr);
  never_started.request_stop();
}
