// Display and timing settings without a server: every choice is checked before any is
// stored, the limits hold at their edges, and a new timing drops the vote in progress.
#include "engine_fixture.hpp"

namespace corvane::testing {
namespace {

using Settings = EngineTest;

// Every field holds an accepted value, so a refusal in the tests below comes from the field a row
// has spoiled. "minimal" is accepted as a theme although it is stored as "standard".
core::DisplayChoice choice() {
  return core::DisplayChoice{"artwork", "#112233", false, "vinyl", "#445566", "minimal", true};
}

TEST_F(Settings, ADisplayChoiceIsStoredWholeButTheThemeStaysSwitchedOff) {
  // The difference is compared, not the total, to show that seven settings are written with a
  // single save.
  int saves = store.saves;
  state.set_display(choice());
  // Comparing the whole object also catches a missing or an additional key, which checks of single
  // fields would let through.
  EXPECT_EQ(state.display(), (boost::json::object{{"layout", "artwork"}, {"accent", "#112233"}, {"equalizer", false},
                                                {"interval_visual", "vinyl"}, {"cdj_glow", "#445566"},
                                                {"theme", "standard"}, {"show_dj_data", true}}));
  EXPECT_EQ(store.saves, saves + 1);
}

TEST_F(Settings, AnyBadDisplayChoiceRefusesTheWholeRequest) {
  struct Case {
    // A lambda without captures converts to this plain function pointer. It edits the row's own
    // copy of a valid choice.
    void (*spoil)(core::DisplayChoice&);
    const char* message;
  } cases[] = {
      {[](core::DisplayChoice& c) { c.layout = "poster"; }, "Unknown display layout"},
      {[](core::DisplayChoice& c) { c.interval_visual = "tape"; }, "Unknown interval visual"},
      {[](core::DisplayChoice& c) { c.theme = "Minimal"; }, "Unknown overlay theme"},
      {[](core::DisplayChoice& c) { c.accent = "#12345"; }, "Accent must be a hex colour"},
      {[](core::DisplayChoice& c) { c.cdj_glow = "red"; }, "CDJ glow must be a hex colour"},
      // The first bad choice in the order above is the one named.
      {[](core::DisplayChoice& c) { c.cdj_glow = "red";
         // The glow is spoiled before the layout, so the message follows the order of the checks
         // and not the order of the edits.
         c.layout = "poster"; }, "Unknown display layout"},
  };
  // Taken once before the loop: if a refused request stored even one of its valid fields, the
  // comparison at the end of that row would fail.
  boost::json::object before = state.display();
  for (const auto& c : cases) {
    core::DisplayChoice bad = choice();
    c.spoil(bad);
    try {
      state.set_display(bad);
      // Reached when nothing was thrown. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const core::Refusal& refusal) {
      EXPECT_EQ(refusal.kind, core::RefusalKind::invalid);
      EXPECT_STREQ(refusal.what(), c.message);
    }
    EXPECT_EQ(state.display(), before);
  }
}

// Both limits are inclusive: zero and the maximum are accepted, while one below zero or one above
// the maximum is refused, for either setting.
TEST_F(Settings, TimingHoldsItsLimitsAndDropsTheVoteInProgress) {
  struct Case {
    std::int64_t switch_delay;
    std::int64_t minimum_display;
    bool accepted;
  } cases[] = {
      {0, 0, true},
      {core::SWITCH_DELAY_MAX_SECONDS, core::MINIMUM_DISPLAY_MAX_SECONDS, true},
      {-1, 20, false},
      {core::SWITCH_DELAY_MAX_SECONDS + 1, 20, false},
      {10, -1, false},
      {10, core::MINIMUM_DISPLAY_MAX_SECONDS + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.switch_delay) + "/" + std::to_string(c.minimum_display));
    // Puts the defaults back, since an accepted row leaves its own values behind and the refusal
    // branch expects the default switch delay of 10. It must come before the sample, because
    // storing a timing drops the votes.
    state.set_timing(core::TimingSettings{});
    sample(0, "A");
    // Makes sure a vote is in progress; otherwise its absence after the new timing would prove
    // nothing.
    ASSERT_TRUE(state.confirmation().last_candidate);
    std::string status = state.status();
    try {
      state.set_timing(core::TimingSettings{c.switch_delay, c.minimum_display});
      // The flag is checked on both paths, so a wrongly accepted row fails here and a wrongly
      // refused one fails in the handler.
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(state.settings().switch_delay_seconds, c.switch_delay);
      EXPECT_EQ(state.settings().minimum_display_seconds, c.minimum_display);
      EXPECT_FALSE(state.confirmation().last_candidate);
      EXPECT_EQ(state.status(), "Recognition timing updated");
    } catch (const core::Refusal& refusal) {
      EXPECT_FALSE(c.accepted);
      EXPECT_STREQ(refusal.what(), "Timing setting is outside the allowed range");
      EXPECT_EQ(state.settings().switch_delay_seconds, 10);
      // A refused timing leaves the vote and the status line as they were.
      EXPECT_TRUE(state.confirmation().last_candidate);
      EXPECT_EQ(state.status(), status);
    }
  }
}

}  // namespace
}  // namespace corvane::testing
