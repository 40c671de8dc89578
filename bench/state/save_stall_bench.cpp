// The event loop's longest stall while 50 changes are saved back to back at full data
// (200 history entries, 100 saved sets of 200 tracks, 500 vinyl entries). Two readings:
// a probe timer asks to run every millisecond and how late it runs is how long the loop was
// held (on a busy machine this includes time the thread was not scheduled at all); and the
// longest time one change held the loop, in wall time and in the loop thread's CPU time
// (the figure a loaded machine does not inflate).
//   queue: saving as the program does it (content copied on the loop, written by the writer
//          thread, each change awaiting its write as a request does);
//   inline: the whole save on the loop, as it was done before.
// Argument: 0 = history corrections, 1 = saved-set renames (the set list copied per change),
// 2 = no change at all, the loop idle 20 ms per step: how late the probe runs on this machine
// with nothing to save, the floor the other figures stand on.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/app_state.hpp"
#include "full_state.hpp"
#include "server/save_queue.hpp"
#include "storage/file_store.hpp"
#include "support/fake_clock.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace core = corvane::core;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

using corvane::bench::fill_to_the_limits;

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

constexpr int kIdle = 2;

void change(core::AppState& state, int kind, int i) {
  if (kind == kIdle) return;
  if (kind == 0) {
    state.correct_history_entry(1 + i % 199, "Artist", "Corrected " + std::to_string(i));
  } else {
    state.rename_set(1 + i % 100, "Renamed " + std::to_string(i));
  }
}

void run(benchmark::State& bench, bool queued) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane-stall-bench-" + std::to_string(queued));
  std::filesystem::create_directories(dir);
  corvane::storage::FileStore store(dir / "track-history.json");
  corvane::testing::FakeClock clock;
  core::AppState state(clock, &store);
  fill_to_the_limits(state);
  int kind = static_cast<int>(bench.range(0));
  double worst_ms = 0;
  double longest_change_ms = 0;
  double longest_change_cpu_ms = 0;
  std::vector<double> change_cpu;
  std::vector<double> change_wall;
  for (auto _ : bench) {
    asio::io_context io;
    corvane::server::SaveQueue saves(store, io.get_executor());
    if (queued) state.set_save_sink(&saves);
    bool done = false;
    Clock::duration longest{};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer probe(io);
      while (!done) {
        auto asked = Clock::now() + std::chrono::milliseconds(1);
        probe.expires_at(asked);
        co_await probe.async_wait(asio::use_awaitable);
        longest = std::max(longest, Clock::now() - asked);
      }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto started = Clock::now();
        double cpu_started = thread_cpu_ms();
        change(state, kind, i);
        change_cpu.push_back(thread_cpu_ms() - cpu_started);
        longest_change_cpu_ms = std::max(longest_change_cpu_ms, change_cpu.back());
        change_wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        longest_change_ms = std::max(longest_change_ms, change_wall.back());
        if (queued) co_await saves.durable(saves.submitted());
        if (kind == kIdle) {
          asio::steady_timer idle(io, std::chrono::milliseconds(20));
          co_await idle.async_wait(asio::use_awaitable);
        }
        // Let the probe in between changes, as requests arriving one after another would.
        asio::steady_timer gap(io, std::chrono::microseconds(0));
        co_await gap.async_wait(asio::use_awaitable);
      }
      done = true;
    }, asio::detached);
    io.run();
    state.set_save_sink(nullptr);
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(longest).count());
  }
  bench.counters["probe_late_ms"] = worst_ms;
  bench.counters["change_wall_ms"] = longest_change_ms;
  bench.counters["change_cpu_ms"] = longest_change_cpu_ms;
  bench.counters["median_change_cpu_ms"] = median(change_cpu);
  // Well above the CPU figure when something else takes the processor from the loop, such
  // as the writer thread preempting it on waking.
  bench.counters["median_change_wall_ms"] = median(change_wall);
  std::filesystem::remove_all(dir);
}

void BM_SaveStallQueue(benchmark::State& bench) { run(bench, true); }
void BM_SaveStallInline(benchmark::State& bench) { run(bench, false); }
BENCHMARK(BM_SaveStallQueue)->Arg(0)->Arg(1)->Arg(kIdle)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveStallInline)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
