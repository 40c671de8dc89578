// The program's background workers: work runs off the caller's thread, a failing job costs
// only itself, and stopping lets what was handed over finish before the threads are joined
// (the objects that work reads are destroyed right after the stop).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "util/background_workers.hpp"

using corvane::util::BackgroundWorkers;
namespace asio = boost::asio;

TEST(BackgroundWorkers, RunWorkOffTheCallersThreadAndSurviveAFailingJob) {
  BackgroundWorkers workers(2);
  EXPECT_EQ(workers.size(), 2u);
  asio::post(workers.executor(), [] { throw std::runtime_error("one lookup broke"); });
  std::promise<std::thread::id> ran_on;
  for (int i = 0; i < 4; ++i) asio::post(workers.executor(), [] {});  // the failure's thread is still serving
  asio::post(workers.executor(), [&] { ran_on.set_value(std::this_thread::get_id()); });
  auto future = ran_on.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(BackgroundWorkers, StopFinishesWhatWasHandedOverThenJoinsAndMayBeRepeated) {
  std::atomic<int> done{0};
  {
    BackgroundWorkers workers(1);
    for (int i = 0; i < 20; ++i) {
      asio::post(workers.executor(), [&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++done;
      });
    }
    workers.stop();
    EXPECT_EQ(done.load(), 20);
    workers.stop();
  }  // the destructor's stop finds nothing left to join
  EXPECT_EQ(done.load(), 20);
}
