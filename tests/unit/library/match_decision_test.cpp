// When the matcher names a track: enough hits at one offset and speed, and a fair share of
// all the hits that track drew, unless the aligned hits are overwhelming. Music that merely
// shares a loop with a library track matches that track wherever the loop recurs: many
// clusters of a dozen or more hits, each enough for a score threshold alone.
#include <gtest/gtest.h>

#include <map>

#include "library/matcher.hpp"

namespace {

using namespace corvane::library;

constexpr TrackId kTrack = 5;
constexpr float kGap = 20;  // frames between query prints

// An index holding one track in which the query's first `aligned` prints recur `times`
// times, 3,000 frames apart (once: the track plays the query's audio just once), plus
// `unrelated` scattered hits of the query's other prints.
struct FakeIndex {
  std::map<std::uint32_t, std::vector<std::uint64_t>> postings;

  FakeIndex(const std::vector<Print>& query, int aligned, int times, int unrelated) {
    for (int i = 0; i < aligned; ++i) {
      for (int time = 0; time < times; ++time) {
        Print at = query[i];
        at.frame += 1000.0f + 3000.0f * static_cast<float>(time);
        postings[at.hash].push_back(pack_posting(kTrack, at));
      }
    }
    for (int i = 0; i < unrelated; ++i) {
      Print at = query[aligned + i];
      at.frame = 50000.0f + 97.0f * static_cast<float>(i * i % 101);
      postings[at.hash].push_back(pack_posting(kTrack, at));
    }
  }

  PostingLookup lookup() const {
    return [this](std::uint32_t hash, std::uint64_t, std::vector<std::uint64_t>& out) {
      auto found = postings.find(hash);
      if (found != postings.end()) out.insert(out.end(), found->second.begin(), found->second.end());
      return true;
    };
  }
};

// 200 prints 20 frames apart, each with its own hash, in the middle of band 2.
std::vector<Print> query_prints() {
  std::vector<Print> prints;
  for (std::uint32_t i = 0; i < 200; ++i) {
    prints.push_back(Print{with_band(i * 7919 % 65536, 2), static_cast<float>(i) * kGap, 24.0f, 40.0f});
  }
  return prints;
}

TEST(MatchDecision, NamesATrackOnlyWhenItsOwnAudioAlignsNotWhenItMerelySharesMaterial) {
  struct Case {
    const char* what;
    int aligned, times, unrelated;
    bool named;
  };
  const Case cases[] = {
      {"a dozen hits at one alignment, little else (own audio under noise)", 12, 1, 40, true},
      {"a loop the track repeats 20 times, 15 hits at each (shared material)", 15, 20, 0, false},
      {"a loop repeated 14 times, 22 hits at each (shared material)", 22, 14, 0, false},
      {"a track that repeats itself, 40 hits at each of 20 alignments", 40, 20, 0, true},
      {"too few hits, however clean", 9, 1, 0, false},
  };
  const auto query = query_prints();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeIndex index(query, c.aligned, c.times, c.unrelated);
    auto everyone = [](TrackId) { return true; };
    MatchSettings weigh_nothing;
    weigh_nothing.decide = false;
    auto candidate = best_match(query, index.lookup(), everyone, weigh_nothing);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->score, c.aligned) << "every aligned hit counts, at one offset";
    EXPECT_EQ(candidate->track_hits, c.aligned * c.times + c.unrelated);

    auto named = best_match(query, index.lookup(), everyone);
    EXPECT_EQ(named.has_value(), c.named);
    if (named) {
      EXPECT_EQ(named->track, kTrack);
      EXPECT_NEAR(named->speed, 1.0, 0.02);  // a dozen hits over 4 s fix the speed only so far
    }
  }
}

}  // namespace
