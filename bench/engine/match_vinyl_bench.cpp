// Cost of matching one recognised track against a full vinyl library when no entry is an
// exact match but every entry is close enough to need both similarity computations.
#include <benchmark/benchmark.h>

#include <string>

#include "core/app_state.hpp"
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
