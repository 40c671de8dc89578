// Cost of matching one recognised track against a full vinyl library when no entry is an
// exact match but every entry is close enough to need both similarity computations.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/app_state.hpp"
#include "core/similarity.hpp"
#include "support/fake_clock.hpp"

namespace {

using namespace corvane;

void BM_MatchVinylNearMissFullLibrary(benchmark::State& bench) {
  testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  // Same artist and one tag off in the title: no entry is an exact key, none can be ruled
  // out by length, and every one needs both similarity computations.
  for (std::size_t i = 0; i < core::VINYL_LIBRARY_LIMIT; ++i) {
    std::string tag = std::to_string(1000 + i);
    state.remember_vinyl(core::Record{{"artist", "The Chemical Brothers"},
                                      {"title", "Hey Boy Hey Girl - Extended Club Mix " + tag},
                                      {"source", "discogs"},
                                      {"discogs_release_id", static_cast<std::int64_t>(i + 1)}});
  }
  core::Record heard{{"artist", "The Chemical Brothers"},
                     {"title", "Hey Boy Hey Girl - Extended Club Mix 0999"},
                     {"artwork", nullptr},
                     {"source", "automatic"},
                     {"updated_at", state.utc_text()}};
  for (auto _ : bench) {
    auto result = state.match_vinyl(heard);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_MatchVinylNearMissFullLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

using namespace corvane;

// Text of `length` characters from a two-letter alphabet with blanks: no long common
// blocks with another such text, so the block search splits into the most pieces.
std::string hostile_text(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back("ab ba"[random() % 5]);
  return out;
}

// The worst the library can hold: 500 entries with artist and title at the text limit,
// every one passing the length bound, each artist one character off the heard one (so the
// title comparison runs too), and titles that defeat the block search.
void BM_MatchVinylWorstCaseAtTheTextLimit(benchmark::State& bench) {
  testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  const std::size_t limit = core::TEXT_FIELD_LIMIT;
  std::string artist = hostile_text(limit, 1);
  for (std::size_t i = 0; i < core::VINYL_LIBRARY_LIMIT; ++i) {
    std::string entry_artist = artist;
    entry_artist[i % limit] = 'c';
    state.remember_vinyl(core::Record{{"artist", entry_artist},
                                      {"title", hostile_text(limit, static_cast<unsigned>(100 + i))},
                                      {"source", "discogs"},
                                      {"discogs_release_id", static_cast<std::int64_t>(i + 1)}});
  }
  core::Record heard{{"artist", artist},
                     {"title", hostile_text(limit, 7)},
                     {"artwork", nullptr},
                     {"source", "automatic"},
                     {"updated_at", state.utc_text()}};
  for (auto _ : bench) {
    auto result = state.match_vinyl(heard);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_MatchVinylWorstCaseAtTheTextLimit)->Unit(benchmark::kMillisecond);

// One comparison of two hostile texts of 4,000 characters: the case that took seconds
// when every piece was searched.
void BM_SimilarityHostile4000(benchmark::State& bench) {
  std::string a = hostile_text(4000, 3);
  std::string b = hostile_text(4000, 4);
  for (auto _ : bench) benchmark::DoNotOptimize(core::similarity(a, b));
}
BENCHMARK(BM_SimilarityHostile4000)->Unit(benchmark::kMillisecond);

}  // namespace
