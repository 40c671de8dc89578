// The DJ software as a second witness beside the audio: agreement confirms at once with the
// DJ's tags, a loaded track the audio does not hear is never shown, and the audio wins when
// the two differ.
#include "listening_fixture.hpp"

namespace corvane::testing {
namespace {

witness::WitnessTrack deck(const std::string& artist, const std::string& title, int number) {
  return witness::WitnessTrack{artist, title, number, std::nullopt, "serato"};
}

class WitnessFusionTest : public ListeningTest {
 protected:
  // A cut from A to B at 100 s, both in the library; the DJ loads B on deck 2 at 40 s.
  const std::vector<Part> parts = {{"A", 1, 0, 100, 0}, {"B", 2, 100, 200, 0}};

  void SetUp() override {
    library.add("A", melody(1, 250));
    library.add("B", melody(2, 250));
    make_pipeline();
  }
  void witness_says(std::vector<witness::WitnessTrack> tracks) { pipeline->note_witness("serato", "Serato DJ", tracks); }
  const core::Record* history_entry_of(const std::string& artist) const {
    for (const auto& entry : state.history()) {
      if (core::record_text(entry, "artist") == artist) return &entry;
    }
    return nullptr;
  }
};

TEST_F(WitnessFusionTest, AgreementConfirmsAtOnceWithTheDjsTagsAndTheLoadedDeckIsNeverShown) {
  // The same set without a witness first: the ordinary vote's pace.
  auto mix = render(parts, 200);
  play(mix, 0, 200, truth(parts, {}));
  const double alone_a = shown_at("A"), alone_b = shown_at("B") - 100;
  ASSERT_EQ(shown_order(), (std::vector<std::string>{"ID", "A", "B"}));

  state.~AppState();
  new (&state) core::AppState(clock, nullptr);
  state.set_listening(true);
  shown.clear();
  make_pipeline();
  witness_says({deck("A", "Song (Original Mix)", 1)});
  bool b_shown_early = false;
  play(mix, 0, 200, truth(parts, {}), 1.5, [&](double t) {
    if (t == 40) witness_says({deck("B", "Song (Extended Mix)", 2), deck("A", "Song (Original Mix)", 1)});
    if (t < 100 && core::record_text(state.track(), "artist") == "B") b_shown_early = true;
  });

  EXPECT_EQ(shown_order(), (std::vector<std::string>{"ID", "A", "B"}));
  EXPECT_FALSE(b_shown_early) << "the loaded deck went on screen before it was heard";
  EXPECT_LE(shown_at("A"), 5);
  EXPECT_LE(shown_at("B") - 100, 5);
  EXPECT_LT(shown_at("A"), alone_a);
  EXPECT_LT(shown_at("B") - 100, alone_b);
  // On screen and in the history under the DJ's own tags, with who named them.
  EXPECT_EQ(core::record_text(state.track(), "title"), "Song (Extended Mix)");
  ASSERT_NE(history_entry_of("A"), nullptr);
  EXPECT_EQ(core::record_text(*history_entry_of("A"), "title"), "Song (Original Mix)");
  EXPECT_EQ(core::record_text(*history_entry_of("B"), "named_by"), "serato");
  EXPECT_EQ(pipeline->status().witness, "The audio and Serato DJ agree: B — Song (Extended Mix)");
}

TEST_F(WitnessFusionTest, AWrongWitnessIsIgnoredAndTheAudioWinsSayingWhy) {
  // The software names C the whole set (loaded, never on air); the audio hears A, then B.
  auto mix = render(parts, 200);
  witness_says({deck("C", "Song", 2)});
  std::string said_at_50;
  play(mix, 0, 200, truth(parts, {}), 1.5, [&](double t) {
    if (t == 50) said_at_50 = pipeline->status().witness;
  });
  EXPECT_EQ(shown_order(), (std::vector<std::string>{"ID", "A", "B"}));
  EXPECT_EQ(said_at_50, "The audio hears A — Song; Serato DJ names C — Song, not heard — not shown");
  EXPECT_EQ(core::record_text(*history_entry_of("B"), "named_by"), "");
}

TEST_F(WitnessFusionTest, AgreementDoesNotBringBackWhatTheDjRemoved) {
  auto mix = render(parts, 200);
  witness_says({deck("A", "Song", 1)});
  play(mix, 0, 20, truth(parts, {}));
  ASSERT_EQ(core::record_text(state.track(), "artist"), "A");
  state.hide_mistaken_track(core::RemovedBy::dj);
  play(mix, 20, 60, truth(parts, {}));
  EXPECT_NE(core::record_text(state.track(), "artist"), "A");
}

TEST_F(WitnessFusionTest, AgreementWaitsForTheMinimumTimeOnScreen) {
  // B cut in 8 s into A; the software names both decks from the start.
  auto cut = render({{"A", 1, 0, 8, 0}, {"B", 2, 8, 60, 0}}, 60);
  witness_says({deck("B", "Song", 2), deck("A", "Song", 1)});
  play(cut, 0, 60, truth(parts, {}));
  ASSERT_EQ(shown_order(), (std::vector<std::string>{"ID", "A", "B"}));
  EXPECT_GE(shown_at("B") - shown_at("A"), static_cast<double>(core::TIMING_DEFAULTS.minimum_display_seconds));
  EXPECT_LE(shown_at("B") - shown_at("A"), static_cast<double>(core::TIMING_DEFAULTS.minimum_display_seconds) + 3);
}

// What the DJ reads as the software's claims and the audio's verdicts come and go.
TEST(WitnessExplanation, SaysWhoAgreesOrWhyNot) {
  listening::WitnessFusion fusion(20);
  EXPECT_EQ(fusion.explanation(0), "");
  fusion.note_claims("serato", "Serato DJ", {deck("A", "Song (Original Mix)", 1)}, 0);
  EXPECT_EQ(fusion.explanation(5), "Serato DJ names A — Song (Original Mix), not heard yet");
  EXPECT_EQ(fusion.explanation(25), "Serato DJ names A — Song (Original Mix), not heard — not shown");
  fusion.note_heard(named("A"));
  EXPECT_EQ(fusion.explanation(30), "The audio and Serato DJ agree: A — Song (Original Mix)");
  // B loaded on the other deck: A still agrees while it is heard.
  fusion.note_claims("serato", "Serato DJ", {deck("B", "Song", 2), deck("A", "Song (Original Mix)", 1)}, 40);
  EXPECT_EQ(fusion.explanation(45), "The audio and Serato DJ agree: A — Song (Original Mix)");
  // The audio hears C, which the software does not name: the audio wins.
  fusion.note_heard(named("C"));
  EXPECT_EQ(fusion.explanation(70), "The audio hears C — Song; Serato DJ names B — Song, not heard — not shown");
  fusion.forget("serato");
  EXPECT_FALSE(fusion.any_claims());
  EXPECT_EQ(fusion.explanation(80), "");
}

}  // namespace
}  // namespace corvane::testing
