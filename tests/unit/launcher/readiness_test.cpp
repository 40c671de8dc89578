// The readiness wait's outcomes and status texts, with a scripted probe.
#include <gtest/gtest.h>

#include "launcher/readiness.hpp"

namespace corvane::launcher {
namespace {

// What one wait did: the texts it posted, how often it probed and opened the page, and its result.
struct Run {
  std::vector<std::string> statuses;
  int probes = 0;
  int opened = 0;
  bool ready = false;
};

Run wait_with(int answer_at_probe, int refreshed) {
  Run run;
  ReadinessWait wait;
  // True at exactly one count. A number beyond the last attempt therefore plays a server that does
  // not answer.
  wait.probe = [&] { return ++run.probes == answer_at_probe; };
  wait.refresh_obs = [=] { return refreshed; };
  wait.post_status = [&](const std::string& text) { run.statuses.push_back(text); };
  wait.open_control_page = [&] { ++run.opened; };
  // No pause between probes, so a wait that uses all its attempts still finishes at once.
  wait.pause = std::chrono::milliseconds(0);
  run.ready = wait_until_ready(wait);
  return run;
}

// The wait makes at most 60 probes. An answer at the 60th still counts, while one due at the 61st
// is not reached and the wait fails without opening the page.
TEST(WaitUntilReady, PostsOneStatusAndOpensThePageOnce) {
  const std::string device = is_macos ? "Mac" : "PC";
  struct Case {
    int answer_at;
    int refreshed;
    bool ready;
    std::string status;
    int probes;
  } cases[] = {
      {1, 2, true, "Running on this " + device + " \u00b7 OBS overlay refreshed", 1},
      {60, 0, true, "Running on this " + device + " \u00b7 ready for OBS", 60},
      {61, 1, false, "Could not start. Quit the app and try again.", 60},
  };
  for (const auto& c : cases) {
    auto run = wait_with(c.answer_at, c.refreshed);
    EXPECT_EQ(run.ready, c.ready);
    // Compares the whole list, so an additional status posted along the way would fail too.
    EXPECT_EQ(run.statuses, std::vector<std::string>{c.status});
    EXPECT_EQ(run.probes, c.probes);
    EXPECT_EQ(run.opened, c.ready ? 1 : 0);
  }
}

TEST(Addresses, AreTheControlAndOverlayPages) {
  EXPECT_EQ(app_url(8765), "http://127.0.0.1:8765/?v=25");
  EXPECT_EQ(overlay_url(9000), "http://127.0.0.1:9000/overlay?v=15");
}

TEST(ServerIsRunning, IsFalseWhenNothingListens) {
  // Relies on port 1 having no listener on the machine that runs the test.
  EXPECT_FALSE(server_is_running(1));
}

}  // namespace
}  // namespace corvane::launcher
