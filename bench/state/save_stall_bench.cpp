// The event loop's longest stall while 50 changes are saved back to back at full data
// (200 history entries, 100 saved sets of 200 tracks, 500 vinyl entries), with the heap
// prepared as the program's start leaves it. Two readings: a probe timer asks to run every
// millisecond and how late it runs is how long the loop was held (on a busy machine this
// includes time the thread was not scheduled at all: the idle case below shows that floor);
// and the longest time one change held the loop, in wall time, in the loop thread's CPU time
// (the figure a loaded machine does not inflate) and in pages it touched for the first time
// (each a page fault, tens of microseconds on a virtual machine).
//   queue: saving as the program does it (content copied on the loop, written by the writer
//          thread, each change awaiting its write as a request does);
//   inline: the whole save on the loop, as it was done before.
// Argument: 0 = history corrections, 1 = saved-set renames (the set list copied per change),
// 2 = no change at all, the loop idle 20 ms per step: how late the probe runs on this machine
// with nothing to save, the floor the other figures stand on.
// Second argument: 0 = the loop sleeps when it has nothing to do, as the program's does; 1 =
// it spins instead. A sleeping loop's probe also waits for the machine to wake an idle
// processor (milliseconds on a busy virtual machine, even with nothing to save); a spinning
// loop's probe is late only by what held the loop.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/app_state.hpp"
#include "full_state.hpp"
#include "platform/process_info.hpp"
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

long thread_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Time this thread was ready to run but waited for a processor (the kernel's run-queue
// delay), so a late probe can be told apart: the loop busy, or the loop kept waiting.
double thread_waited_ms() {
  static thread_local FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
  if (!file) return 0;
  unsigned long long running = 0, waiting = 0;
  std::rewind(file);  // drops what was read before: the next read sees the current figures
  if (std::fscanf(file, "%llu %llu", &running, &waiting) != 2) return 0;
  return static_cast<double>(waiting) / 1e6;
}

using corvane::bench::fill_to_the_limits;

double percentile(std::vector<double> values, double share) {
  auto at = values.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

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
  // As the program starts: its allocator settings, the data loaded, the heap trimmed, and the
  // save's memory touched once on the loop.
  static const bool allocator_set = (corvane::platform::return_large_buffers_to_the_system(), true);
  (void)allocator_set;
  fill_to_the_limits(state);
  corvane::platform::release_unused_heap();
  state.warm_up_saving();
  int kind = static_cast<int>(bench.range(0));
  bool spin = bench.range(1) != 0;
  double longest_change_ms = 0;
  double longest_change_cpu_ms = 0;
  long most_change_faults = 0;
  std::vector<double> change_cpu;
  std::vector<double> change_wall;
  std::vector<double> change_answered;  // until its save is on disk, as a request is answered
  std::vector<double> probe_late;
  double latest_probe_ms = 0;
  double latest_probe_waited_ms = 0;
  for (auto _ : bench) {
    asio::io_context io;
    corvane::server::SaveQueue saves(store, io.get_executor());
    if (queued) state.set_save_sink(&saves);
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer probe(io);
      while (!done) {
        auto asked = Clock::now() + std::chrono::milliseconds(1);
        probe.expires_at(asked);
        double waited_before = thread_waited_ms();
        co_await probe.async_wait(asio::use_awaitable);
        probe_late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (probe_late.back() > latest_probe_ms) {
          latest_probe_ms = probe_late.back();
          latest_probe_waited_ms = thread_waited_ms() - waited_before;
        }
      }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto started = Clock::now();
        double cpu_started = thread_cpu_ms();
        long faults_started = thread_page_faults();
        change(state, kind, i);
        most_change_faults = std::max(most_change_faults, thread_page_faults() - faults_started);
        change_cpu.push_back(thread_cpu_ms() - cpu_started);
        longest_change_cpu_ms = std::max(longest_change_cpu_ms, change_cpu.back());
        change_wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        longest_change_ms = std::max(longest_change_ms, change_wall.back());
        if (queued) co_await saves.durable(saves.submitted());
        change_answered.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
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
    if (spin) {
      while (!io.stopped()) io.poll();
    } else {
      io.run();
    }
    state.set_save_sink(nullptr);
  }
  bench.counters["probe_late_ms"] = *std::max_element(probe_late.begin(), probe_late.end());
  bench.counters["latest_probe_waited_ms"] = latest_probe_waited_ms;
  bench.counters["probe_late_p99_ms"] = percentile(probe_late, 0.99);
  bench.counters["probe_late_p50_ms"] = median(probe_late);
  bench.counters["probes"] = static_cast<double>(probe_late.size());
  bench.counters["probes_over_5ms"] =
      static_cast<double>(std::count_if(probe_late.begin(), probe_late.end(), [](double ms) { return ms > 5; }));
  bench.counters["change_page_faults"] = static_cast<double>(most_change_faults);
  bench.counters["change_wall_ms"] = longest_change_ms;
  bench.counters["change_cpu_ms"] = longest_change_cpu_ms;
  bench.counters["median_change_cpu_ms"] = median(change_cpu);
  // Well above the CPU figure when something else takes the processor from the loop, such
  // as the writer thread preempting it on waking.
  bench.counters["median_change_wall_ms"] = median(change_wall);
  bench.counters["median_answered_ms"] = median(change_answered);
  std::filesystem::remove_all(dir);
}

void BM_SaveStallQueue(benchmark::State& bench) { run(bench, true); }
void BM_SaveStallInline(benchmark::State& bench) { run(bench, false); }
BENCHMARK(BM_SaveStallQueue)
    ->ArgsProduct({{0, 1, kIdle}, {0, 1}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveStallInline)->Args({0, 0})->Args({1, 0})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
