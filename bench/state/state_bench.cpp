// The snapshot and the data-file save at full size: 200 history entries, 100 saved sets
// of 200 tracks, 500 vinyl entries.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/app_state.hpp"
#include "storage/file_store.hpp"
#include "support/fake_clock.hpp"

namespace json = boost::json;
namespace core = corvane::core;

namespace {

json::object track(int i) {
  return json::object{{"artist", "Artist Number " + std::to_string(i)},
                      {"title", "A Fairly Typical Track Title (Extended Mix) " + std::to_string(i)},
                      {"artwork", "https://images.example/covers/" + std::to_string(i) + "/400x400cc.jpg"},
                      {"source", "automatic"},
                      {"updated_at", "2026-12-15T21:04:05.123456+00:00"},
                      {"id", i},
                      {"identified_at", "2026-12-15T21:04:05.123456+00:00"}};
}

void fill(core::AppState& state) {
  for (int i = 0; i < 200; ++i) state.history.push_back(track(i));
  for (int s = 0; s < 100; ++s) {
    json::array tracks;
    for (int i = 0; i < 200; ++i) tracks.emplace_back(track(1000 + s * 200 + i));
    state.saved_sets.push_back(json::object{{"id", s + 1}, {"name", "Saturday set " + std::to_string(s)},
                                            {"created_at", "2026-12-15T21:04:05.123456+00:00"},
                                            {"tracks", std::move(tracks)}});
  }
  for (int i = 0; i < 500; ++i) {
    json::object entry = track(i);
    entry["discogs_release_id"] = 100000 + i;
    entry["discogs_url"] = "https://www.discogs.com/release/" + std::to_string(100000 + i);
    entry["discogs_label"] = "Label";
    entry["discogs_catno"] = "CAT-" + std::to_string(i);
    entry["discogs_year"] = 1999;
    state.vinyl_library.push_back(std::move(entry));
  }
}

void BM_PublicStateJson(benchmark::State& bench) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill(state);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string text = json::serialize(state.public_state());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PublicStateJson)->Unit(benchmark::kMillisecond);

// What GET /api/state sends: the text written straight from the stored records.
void BM_PublicStateText(benchmark::State& bench) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill(state);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string text = state.public_state_text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PublicStateText)->Unit(benchmark::kMillisecond);

void BM_SaveHistory(benchmark::State& bench) {
  auto dir = std::filesystem::temp_directory_path() / "corvane-state-bench";
  std::filesystem::create_directories(dir);
  corvane::storage::FileStore store(dir / "track-history.json");
  corvane::testing::FakeClock clock;
  core::AppState state(clock, &store);
  fill(state);
  for (auto _ : bench) state.save_history();
  bench.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "track-history.json"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveHistory)->Unit(benchmark::kMillisecond);

}  // namespace
