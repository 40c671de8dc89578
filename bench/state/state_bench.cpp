// The snapshot and the data-file save at full size: 200 history entries, 100 saved sets
// of 200 tracks, 500 vinyl entries.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/app_state.hpp"
#include "full_state.hpp"
#include "server/conditional.hpp"
#include "storage/file_store.hpp"
#include "util/json_util.hpp"
#include "support/fake_clock.hpp"

namespace json = boost::json;
namespace core = corvane::core;

namespace {

using corvane::bench::fill_to_the_limits;

// Times writing one text of the state at the data file's limits, and reports its size.
template <typename Write>
void time_text(benchmark::State& bench, Write write) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill_to_the_limits(state);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string text = write(state);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["json_bytes"] = static_cast<double>(bytes);
}

// What GET /api/state sends: the text written straight from the stored records.
void BM_PublicStateText(benchmark::State& bench) {
  time_text(bench, [](const core::AppState& state) { return state.public_state_text(); });
}
BENCHMARK(BM_PublicStateText)->Unit(benchmark::kMillisecond);

// What the control page fetches at start and when a list moved: the lists, saved sets as
// summaries.
void BM_ListsText(benchmark::State& bench) {
  time_text(bench, [](const core::AppState& state) { return state.lists_text(); });
}
BENCHMARK(BM_ListsText)->Unit(benchmark::kMillisecond);

// What the pages poll once a second: the live view's text and its tag.
void BM_LiveView(benchmark::State& bench) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill_to_the_limits(state);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string text = state.live_state_text();
    std::string etag = corvane::server::text_digest(text);
    bytes = text.size();
    benchmark::DoNotOptimize(etag);
  }
  bench.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveView)->Unit(benchmark::kMicrosecond);

// A poll that is answered 304: the request's tag compared with the current one.
void BM_LiveViewNotModified(benchmark::State& bench) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill_to_the_limits(state);
  corvane::server::Request request;
  request.headers.emplace_back("If-None-Match", "\"" + corvane::server::text_digest(state.live_state_text()) + "\"");
  for (auto _ : bench) {
    auto response = corvane::server::conditional_response(
        request, "\"" + corvane::server::text_digest(state.live_state_text()) + "\"",
        [] { return corvane::server::Response{}; });
    if (response.status != 304) bench.SkipWithError("not 304");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_LiveViewNotModified)->Unit(benchmark::kMicrosecond);

// The full snapshot's tag, which a 304 of GET /api/state needs: no list is written.
void BM_FullStateNotModified(benchmark::State& bench) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill_to_the_limits(state);
  for (auto _ : bench) {
    std::string tag = corvane::server::text_digest(state.state_text_without_lists());
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(BM_FullStateNotModified)->Unit(benchmark::kMicrosecond);

// What a change costs the event loop before the writer thread takes over: the copy.
void BM_SaveContentCopy(benchmark::State& bench) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill_to_the_limits(state);
  for (auto _ : bench) benchmark::DoNotOptimize(state.data_file_content());
}
BENCHMARK(BM_SaveContentCopy)->Unit(benchmark::kMillisecond);

// The data file's indented text at full data (on the writer thread).
void BM_SaveSerialization(benchmark::State& bench) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill_to_the_limits(state);
  auto content = state.data_file_content();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string text = core::data_file_text(content);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveSerialization)->Unit(benchmark::kMillisecond);

// The same document through the general indented writer, as the data file was written before.
void BM_SaveSerializationAsDocument(benchmark::State& bench) {
  corvane::testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  fill_to_the_limits(state);
  for (auto _ : bench) {
    json::array sets;
    for (const auto& set : state.saved_sets()) sets.emplace_back(*set);
    json::object document{{"version", 5},
                          {"history", json::array(state.history().begin(), state.history().end())},
                          {"saved_sets", std::move(sets)},
                          {"vinyl_library", json::array(state.vinyl_library().begin(), state.vinyl_library().end())}};
    std::string text = corvane::util::pretty_json(document);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SaveSerializationAsDocument)->Unit(benchmark::kMillisecond);

void BM_SaveHistory(benchmark::State& bench) {
  auto dir = std::filesystem::temp_directory_path() / "corvane-state-bench";
  std::filesystem::create_directories(dir);
  corvane::storage::FileStore store(dir / "track-history.json");
  corvane::testing::FakeClock clock;
  core::AppState state(clock, &store);
  fill_to_the_limits(state);
  for (auto _ : bench) state.save_history();
  bench.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "track-history.json"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveHistory)->Unit(benchmark::kMillisecond);

}  // namespace
