// The overlay address rewrite: which addresses change and how their query is rebuilt.
#include <gtest/gtest.h>

#include <regex>

#include "obs/overlay_url.hpp"

namespace corvane::obs {
namespace {

// Compares rewritten overlay addresses with exact expected strings. The rewrite sets a startup
// parameter to a time in milliseconds, and an address with another host, port or path comes back
// as it was. The checks pass this fixed time, except the last one, which leaves it out to exercise
// the system clock.
constexpr std::int64_t kNow = 1700000000123;

struct Case {
  const char* url;
  const char* expected;  // nullptr: unchanged
};

TEST(CacheBustedOverlayUrl, RewritesOnlyTheLocalOverlay) {
  // The query is taken apart and rebuilt, not just appended to. A repeated name keeps its first
  // place and its last value, so a=1&b=2&a=3 becomes a=3&b=2, and an existing startup is replaced
  // where it stands. A bare flag gains an equals sign, an empty pair disappears and %20 becomes a
  // plus.
  const Case cases[] = {
      {"http://127.0.0.1:8765/overlay?v=15", "http://127.0.0.1:8765/overlay?v=15&startup=1700000000123"},
      {"http://localhost:8765/overlay?startup=1&v=15", "http://localhost:8765/overlay?startup=1700000000123&v=15"},
      {"http://localhost:8765/overlay", "http://localhost:8765/overlay?startup=1700000000123"},
      {"http://LocalHost:8765/overlay?v=15#top", "http://LocalHost:8765/overlay?v=15&startup=1700000000123#top"},
      {"https://127.0.0.1:8765/overlay", "https://127.0.0.1:8765/overlay?startup=1700000000123"},
      {"http://127.0.0.1:8765/overlay?a=1&b=2&a=3", "http://127.0.0.1:8765/overlay?a=3&b=2&startup=1700000000123"},
      {"http://127.0.0.1:8765/overlay?name=DJ+Set%21&empty=&flag&&x=%C3%BC%2B",
       "http://127.0.0.1:8765/overlay?name=DJ+Set%21&empty=&flag=&x=%C3%BC%2B&startup=1700000000123"},
      {"http://127.0.0.1:8765/overlay?t=a%20b~c", "http://127.0.0.1:8765/overlay?t=a+b~c&startup=1700000000123"},
      {"http://192.168.1.20:8765/overlay?v=15", nullptr},
      {"http://127.0.0.1/overlay", nullptr},
      {"http://127.0.0.1:8766/overlay", nullptr},
      {"http://127.0.0.1:8765/overlay/", nullptr},
      {"http://127.0.0.1:8765/", nullptr},
      {"http://127.0.0.1:8765/Overlay", nullptr},
      {"", nullptr},
      {"file:///Users/dj/overlay.html", nullptr},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected ? c.expected : c.url;
    EXPECT_EQ(cache_busted_overlay_url(c.url, 8765, kNow), expected) << c.url;
  }
}

TEST(CacheBustedOverlayUrl, FollowsTheServerPortAndTheClock) {
  EXPECT_EQ(cache_busted_overlay_url("http://127.0.0.1:9000/overlay", 9000, kNow),
            "http://127.0.0.1:9000/overlay?startup=1700000000123");
  // The port argument decides what counts as the overlay: 8765 is left alone when the server is on
  // 9000.
  EXPECT_EQ(cache_busted_overlay_url("http://127.0.0.1:8765/overlay", 9000, kNow), "http://127.0.0.1:8765/overlay");

  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::smatch match;
  std::string rewritten = cache_busted_overlay_url("http://localhost:8765/overlay?v=15", 8765);
  ASSERT_TRUE(std::regex_match(rewritten, match, std::regex(R"(http://localhost:8765/overlay\?v=15&startup=(\d+))")))
      << rewritten;
  // A minute of slack allows for a slow run, yet a value in seconds would still fail.
  EXPECT_NEAR(static_cast<double>(std::stoll(match[1])), static_cast<double>(now), 60000.0);
}

}  // namespace
}  // namespace corvane::obs
