// The pipeline's decisions on synthetic mixes: what is asked locally and of the service,
// when, and what reaches the engine's vote.
#include "core/tracklist.hpp"
#include "listening_fixture.hpp"

namespace corvane::testing {

double ListeningTest::started_at_of(const std::string& artist) const {
  for (const auto& entry : state.history()) {
    if (core::record_text(entry, "artist") != artist) continue;
    auto micros = core::parse_utc_time(core::record_text(entry, "started_at"));
    if (!micros) return -1;
    return static_cast<double>(*micros - 1'765'800'000'000'000LL) / 1e6 - kStart;
  }
  return -1;
}

namespace {

using listening::ServiceAnswer;

ServiceAnswer answer(ServiceAnswer::Kind kind, std::optional<double> retry_after = std::nullopt) {
  return ServiceAnswer{kind, {}, retry_after, {}};
}

TEST_F(ListeningTest, LibraryTracksGoOnScreenFastWithoutTheService) {
  // A; B blended in from 90 (louder from 98, A gone at 106); C cut in at 170 as B fades.
  std::vector<Part> parts = {{"A", 1, 0, 98, 8}, {"B", 2, 98, 170, 8}, {"C", 3, 170, 230, 0}};
  library.add("A", melody(1, 250));
  library.add("B", melody(2, 250));
  library.add("C", melody(3, 250));
  make_pipeline();
  auto mix = render(parts, 230);
  play(mix, 0, 230, truth(parts, {}));

  EXPECT_EQ(shown_order(), (std::vector<std::string>{"ID", "A", "B", "C"}));
  EXPECT_LE(shown_at("A"), 10);
  EXPECT_LE(shown_at("B") - 98, 16);
  EXPECT_LE(shown_at("C") - 170, 16);
  EXPECT_TRUE(service.asked.empty());
  EXPECT_EQ(pipeline->status().last_answer, "library");
  // Chapters land where each track came into the mix, not at its first vote.
  EXPECT_NEAR(started_at_of("A"), 0, 3);
  EXPECT_NEAR(started_at_of("B"), 90, 4);
  EXPECT_NEAR(started_at_of("C"), 170, 3);
}

TEST_F(ListeningTest, LookupsThatAnswerLateStillSwitchAndDateTheMixIn) {
  // The program's lookups run on a worker: each answer comes a chunk after its window ended.
  std::vector<Part> parts = {{"A", 1, 0, 98, 8}, {"B", 2, 98, 170, 8}};
  library.add("A", melody(1, 250));
  library.add("B", melody(2, 250));
  LateOffload worker;
  make_pipeline({}, &worker);
  auto mix = render(parts, 170);
  play(mix, 0, 170, truth(parts, {}), 1.5, [&](double) { worker.finish_waiting(); });

  EXPECT_EQ(shown_order(), (std::vector<std::string>{"ID", "A", "B"}));
  EXPECT_LE(shown_at("A"), 11);
  EXPECT_LE(shown_at("B") - 98, 17);
  EXPECT_NEAR(started_at_of("A"), 0, 3);
  EXPECT_NEAR(started_at_of("B"), 90, 4);
}

TEST_F(ListeningTest, TheServiceNamesWhatNothingLocalKnowsAndItsPrintsAreLearned) {
  // S is known only to the service; it plays, L (a library track) follows, then S again.
  std::vector<Part> parts = {{"S", 4, 0, 80, 0}, {"L", 5, 80, 160, 0}, {"S", 4, 160, 240, 0}};
  library.add("L", melody(5, 200));
  make_pipeline();
  auto mix = render(parts, 240);
  play(mix, 0, 160, truth(parts, {"S"}));
  EXPECT_EQ(shown_order(), (std::vector<std::string>{"ID", "S", "L"}));
  EXPECT_LE(shown_at("S"), 20);
  std::size_t asked_for_s = service.asked.size();
  EXPECT_GE(asked_for_s, 1u);
  EXPECT_LE(asked_for_s, 2u);
  EXPECT_EQ(pipeline->status().learned_tracks, 1u);

  // The same part of S again: its learned prints name it without the service.
  play(mix, 160, 240, truth(parts, {"S"}));
  EXPECT_EQ(shown_order(), (std::vector<std::string>{"ID", "S", "L", "S"}));
  double again = shown.back().first;
  EXPECT_LE(again - 160, 20);
  for (std::size_t i = asked_for_s; i < service.asked.size(); ++i) {
    EXPECT_GT(service.asked[i].at - kStart, again) << "the service was asked before the learned prints named S";
  }

  // Forgotten, S is the service's to name again.
  EXPECT_TRUE(pipeline->forget_learned(core::track_key(named("S"))));
  EXPECT_FALSE(pipeline->forget_learned(core::track_key(named("S"))));
  EXPECT_EQ(pipeline->status().learned_tracks, 0u);
}

TEST_F(ListeningTest, WhatTheServiceNamedIsFollowedLocallyButTheNextTrackIsNotLearnedAsIt) {
  // S, which only the service knows, then N, which nobody knows, blended in at 100.
  std::vector<Part> parts = {{"S", 4, 0, 100, 0}, {"N", 6, 100, 200, 8}};
  listening::PipelineSettings settings;
  settings.learn_forward_seconds = 30;
  make_pipeline(settings);
  auto mix = render(parts, 200);
  auto prints_of = [&](double from, double to) {
    std::vector<float> audio(mix.begin() + static_cast<std::ptrdiff_t>(from * kRate),
                             mix.begin() + static_cast<std::ptrdiff_t>(to * kRate));
    return library::fingerprint(library::to_fingerprint_rate(audio, 1, kRate));
  };
  play(mix, 0, 60, truth(parts, {"S"}));
  EXPECT_EQ(core::record_text(state.track(), "artist"), "S");
  EXPECT_LE(service.asked.size(), 2u) << "the windows after the answer confirmed it locally";
  // Seconds of S well past the 10 s the service was given are known without it.
  auto later = pipeline->learned().identify(prints_of(30, 36));
  ASSERT_TRUE(later);
  EXPECT_EQ(core::record_text(later->record, "artist"), "S");

  play(mix, 60, 200, truth(parts, {"S"}));
  // N's own audio was never learned under S's name.
  for (double from : {110.0, 150.0, 180.0}) {
    auto found = pipeline->learned().identify(prints_of(from, from + 6));
    EXPECT_FALSE(found && core::record_text(found->record, "artist") == "S") << "N at " << from << " s";
  }
}

TEST_F(ListeningTest, UnknownMusicAsksWithinTheBudgetAndMissesAtTheOldCadence) {
  // Nobody knows U: the service is asked with growing pauses, never above the budget, and
  // the engine hears one miss per ten seconds at most, so the placeholder comes as before.
  listening::PipelineSettings settings;
  settings.budget = {3, 10};
  make_pipeline(settings);
  std::vector<Part> parts = {{"U", 6, 0, 900, 0}};
  auto mix = render(parts, 900);
  std::vector<double> placeholder_at;
  play(mix, 0, 900, truth(parts, {}), 1.0, [&](double t) {
    if (core::record_text(state.track(), "source") == "unidentified" && placeholder_at.empty()) placeholder_at.push_back(t);
  });
  ASSERT_FALSE(service.asked.empty());
  for (std::size_t i = 0; i < service.asked.size(); ++i) {
    int in_minute = 0, in_hour = 0;
    for (std::size_t j = 0; j <= i; ++j) {
      in_minute += service.asked[i].at - service.asked[j].at < 60;
      in_hour += service.asked[i].at - service.asked[j].at < 3600;
    }
    EXPECT_LE(in_minute, 3) << "request " << i;
    EXPECT_LE(in_hour, 10) << "request " << i;
  }
  EXPECT_EQ(service.asked.size(), 10u);  // the hour's budget, spent over 15 minutes
  ASSERT_EQ(placeholder_at.size(), 1u);
  EXPECT_GE(placeholder_at[0], 20);
}

TEST_F(ListeningTest, RefusalsBackOffAndNeverEndTheTrackOnScreen) {
  // S is on screen; then unknown U plays through a storm of refusals.
  std::vector<Part> parts = {{"S", 4, 0, 60, 0}, {"U", 6, 60, 420, 0}};
  auto mix = render(parts, 420);

  struct Case {
    const char* name;
    std::optional<double> retry_after;
    std::vector<double> least_gaps;  // between refused requests, in order
  };
  // Retry-After is obeyed; without it the waits double from 30 s.
  for (const Case& c : {Case{"Retry-After 40", 40.0, {40, 40, 40}}, Case{"no Retry-After", std::nullopt, {30, 60, 120}}}) {
    SCOPED_TRACE(c.name);
    clock.set(kStart);
    state.~AppState();  // a fresh state and pipeline for each case
    new (&state) core::AppState(clock, nullptr);
    state.set_listening(true);
    service.asked.clear();
    answered_ = 0;
    shown.clear();
    make_pipeline();
    play(mix, 0, 60, truth(parts, {"S"}));
    ASSERT_EQ(core::record_text(state.track(), "artist"), "S");
    // A request still in flight when the refusals begin is the first one refused.
    std::size_t before = answered_;
    std::optional<double> told;
    play(mix, 60, 420, [&](double) { return answer(ServiceAnswer::Kind::refused, c.retry_after); }, 1.0, [&](double) {
      if (auto wait = pipeline->status().backing_off_for; wait && !told) told = *wait;
    });
    EXPECT_EQ(core::record_text(state.track(), "artist"), "S") << "a refusal ended the track";
    ASSERT_GE(service.asked.size(), before + c.least_gaps.size() + 1);
    for (std::size_t i = 0; i < c.least_gaps.size(); ++i) {
      double gap = service.asked[before + i + 1].at - service.asked[before + i].at;
      EXPECT_GE(gap, c.least_gaps[i] + 1.0 - 0.001) << "gap " << i;  // answered a second after asking
    }
    ASSERT_TRUE(told);
    EXPECT_GT(*told, 20);
    EXPECT_GE(pipeline->status().refusals, static_cast<int>(c.least_gaps.size()));
  }
}

TEST_F(ListeningTest, RepeatedFailuresBackOffButOneIsForgiven) {
  listening::ServiceBudget budget;
  budget.note_request(0);
  budget.note_failure(1);
  EXPECT_TRUE(budget.may_ask(2));
  budget.note_request(2);
  budget.note_failure(3);
  EXPECT_FALSE(budget.may_ask(3 + 14));
  EXPECT_TRUE(budget.may_ask(3 + 15));
  budget.note_answer();
  budget.note_failure(40);
  EXPECT_TRUE(budget.may_ask(41));
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// Learned prints stay bounded: past the cap the track added to longest ago goes first, and
// one that was just added to again counts as new.
TEST(LearnedPrints, TheOldestTrackIsForgottenPastTheCap) {
  listening::PrintIndex index({.most_tracks = 2, .most_prints = 1'000'000});
  auto prints_of = [](unsigned seed) { return library::fingerprint(library::to_fingerprint_rate(melody(seed, 12), 1, kRate)); };
  auto a = prints_of(11), b = prints_of(12), c = prints_of(13);
  index.add("a", named("A"), a);
  index.add("b", named("B"), b);
  index.add("a", named("A"), a);  // A heard again: B is now the oldest
  index.add("c", named("C"), c);
  EXPECT_EQ(index.tracks(), 2u);
  EXPECT_FALSE(index.id_of("b"));
  ASSERT_TRUE(index.identify(a));
  EXPECT_EQ(core::record_text(index.identify(a)->record, "artist"), "A");
  EXPECT_FALSE(index.identify(b));
  EXPECT_EQ(core::record_text(index.identify(c)->record, "artist"), "C");
  EXPECT_EQ(index.prints(), 2 * a.size() + c.size());
}

}  // namespace
}  // namespace corvane::testing
