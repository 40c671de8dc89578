// The deadline guard of the HTTP and WebSocket clients.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <thread>

#include "net/deadline_guard.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DeadlineGuard, CallsOnExpiryOnceTheDeadlinePasses) {
  boost::asio::io_context io;
  int calls = 0;
  DeadlineGuard guard(io.get_executor(), Clock::now() + 1ms, [&calls] { ++calls; });
  io.run();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(guard.expired());
}

TEST(DeadlineGuard, AnExpiryAlreadyQueuedWhenTheGuardEndsCallsNothing) {
  // Both timers expire in one pass of the loop; the earlier one ends the guard's owner
  // (as a completed operation resumes and finishes its coroutine) while the guard's own
  // expiry already waits in the queue with success.
  boost::asio::io_context io;
  bool called = false;
  auto now = Clock::now();
  std::optional<DeadlineGuard> guard;
  guard.emplace(io.get_executor(), now + 2ms, [&called] { called = true; });
  boost::asio::steady_timer owner_done(io, now + 1ms);
  owner_done.async_wait([&guard](const boost::system::error_code&) { guard.reset(); });
  std::this_thread::sleep_for(10ms);
  io.run();
  EXPECT_FALSE(called);
}

TEST(DeadlineGuard, DisarmedBeforeTheDeadlineNeverExpires) {
  boost::asio::io_context io;
  bool called = false;
  DeadlineGuard guard(io.get_executor(), Clock::now() + 5ms, [&called] { called = true; });
  guard.disarm();
  io.run();
  EXPECT_FALSE(called);
  EXPECT_FALSE(guard.expired());
}

}  // namespace
}  // namespace corvane::net
