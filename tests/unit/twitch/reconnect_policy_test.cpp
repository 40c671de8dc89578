// The Twitch client's timing rules on made-up time points: the reconnect back-off and the
// device authorization's polling, without waiting for either.
#include <gtest/gtest.h>

#include <vector>

#include "twitch/reconnect_policy.hpp"

namespace corvane::twitch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives both timing classes with time points passed in as arguments, all counted from this fixed
// start, so results do not depend on the real clock. The length of a "second" is an argument too,
// which lets a test shrink the waits while the counts stay the same.
const SteadyTime kStart{std::chrono::hours(1)};

TEST(ReconnectBackoff, DoublesUpToThirtySecondsAndStartsOverOnceJoined) {
  ReconnectBackoff backoff;
  SteadyTime now = kStart;
  std::vector<int> told;
  for (int failure = 0; failure < 6; ++failure) {
    auto retry = backoff.failed(now, seconds(1));
    EXPECT_EQ(retry.at - now, seconds(retry.seconds));
    told.push_back(retry.seconds);
    // The next failure happens exactly when the retry was due, so each wait is measured from the
    // latest failure and not from the start.
    now = retry.at;
  }
  // The fifth wait would be 32 seconds and is held at 30, where the sixth stays.
  EXPECT_EQ(told, (std::vector<int>{2, 4, 8, 16, 30, 30}));

  backoff.joined();
  EXPECT_EQ(backoff.failed(now, seconds(1)).seconds, 2);
  EXPECT_EQ(backoff.failed(now, seconds(1)).seconds, 4) << "a failure before joining keeps doubling";
}

TEST(ReconnectBackoff, AShortenedSecondShortensTheWaitButNotWhatTheDjIsTold) {
  ReconnectBackoff backoff;
  backoff.failed(kStart, milliseconds(10));
  auto retry = backoff.failed(kStart, milliseconds(10));
  EXPECT_EQ(retry.seconds, 4);
  // The second failure waits 4 units of 10 ms, so 40 ms, counted from the time handed to that
  // call. The number reported is still 4.
  EXPECT_EQ(retry.at, kStart + milliseconds(40));
}

TEST(DevicePolling, PollsEveryIntervalUntilTheCodeExpires) {
  struct Case {
    std::int64_t interval;
    std::int64_t lifetime;
    seconds expected_interval;
    seconds expected_lifetime;
  } cases[] = {
      {5, 1800, seconds(5), seconds(1800)},
      {0, 600, seconds(1), seconds(600)},   // at least one second between polls
      {-3, 10, seconds(1), seconds(30)},    // and at least thirty seconds to approve
      {7, 30, seconds(7), seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.lifetime));
    DevicePolling polling(kStart, c.interval, c.lifetime, seconds(1));
    EXPECT_EQ(polling.next_poll(kStart), kStart + c.expected_interval);
    // The end of the lifetime is itself expired: one millisecond earlier the code is still good,
    // at the exact moment it is not.
    EXPECT_FALSE(polling.expired(kStart + c.expected_lifetime - milliseconds(1)));
    EXPECT_TRUE(polling.expired(kStart + c.expected_lifetime));
  }
}

TEST(DevicePolling, SlowDownAddsFiveSecondsEachTime) {
  DevicePolling polling(kStart, 5, 1800, milliseconds(100));
  polling.slow_down();
  // The interval grows from 5 to 10 units of 100 ms, so 1000 ms. The second call makes it 15
  // units, or 1500 ms, which shows that the additions pile up.
  EXPECT_EQ(polling.next_poll(kStart), kStart + milliseconds(1000));
  polling.slow_down();
  EXPECT_EQ(polling.interval(), milliseconds(1500));
}

}  // namespace
}  // namespace corvane::twitch
