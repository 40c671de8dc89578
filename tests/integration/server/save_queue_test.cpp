// Saving off the event loop: a slow disk delays nobody, bursts share one write, an
// acknowledged change is on disk, and the last write finishes before the program ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "server/save_queue.hpp"
#include "storage/atomic_file.hpp"
#include "storage/file_store.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
namespace core = corvane::core;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// A store whose writes wait until the test opens the gate.
class GatedStore final : public core::Store {
 public:
  std::optional<std::string> read_data() override { return std::nullopt; }
  // Counts the write before blocking, so a test can tell a write that has begun from one that has
  // finished. The wait releases the mutex, which lets open() and writes() run meanwhile. The text
  // is copied only after the gate opens, so the caller's buffer must last until then.
  void write_data(std::string_view text) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    writes_.emplace_back(text);
  }
  std::optional<std::filesystem::path> keep_unreadable_copy() override { return std::nullopt; }
  std::filesystem::path interval_logo_path() const override { return "/nowhere"; }
  void write_interval_logo(std::string_view) override {}
  void remove_interval_logo() override {}
  std::optional<std::int64_t> interval_logo_version() const override { return std::nullopt; }

  // Blocks until that many writes have begun, finished or not. There is no timeout, so a write
  // that never starts hangs the test.
  void wait_for_writes_started(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  // The gate never closes again, so later writes pass straight through. Both kinds of waiter share
  // one condition variable, hence notify_all.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  // Guards the counter, the gate and the list of writes, which the test and the writing thread
  // both use.
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
  std::vector<std::string> writes_;
};

// An event loop on a thread of its own, as the server runs it.
class Loop {
 public:
  Loop() : thread_([this] { io.run(); }) {}
  // The guard must go before the join: while it exists run() does not return, and the join would
  // wait forever.
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  // Runs fn on the loop thread and returns its result, or rethrows its exception, to the caller.
  // Calling it from the loop thread itself would deadlock, since the caller blocks until the
  // posted task has run.
  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  // Declared last so that io and the work guard exist before the thread enters run(). Without the
  // guard, run() would return at once for lack of work.
  std::thread thread_;
};

// The title marks which submit a saved text came from; the other fields stay the same.
core::DataFileContent content_with_title(const std::string& title) {
  core::DataFileContent content;
  content.history.push_back(core::Record{{"artist", "A"}, {"title", title}, {"id", 1}});
  return content;
}

std::string saved_title(const std::string& text) {
  return std::string(json::parse(text).at("history").as_array()[0].at("title").as_string());
}

TEST(SaveQueue, SlowDiskKeepsTheLoopServingAndABurstSharesOneWrite) {
  GatedStore store;
  Loop loop;
  corvane::server::SaveQueue saves(store, loop.io.get_executor());
  std::atomic<bool> first_durable = false;
  std::atomic<bool> last_durable = false;

  loop.run([&] {
    // The argument of durable() counts submits: 1 stands for this change, 4 for the last one of
    // the burst below.
    saves.submit(content_with_title("1"));
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> {
      co_await saves.durable(1);
      first_durable = true;
    }, asio::detached);
    return 0;
  });
  // The first write must be under way before more changes arrive, or it might take in some of them
  // and the number of writes would no longer be predictable.
  store.wait_for_writes_started(1);
  // While the disk holds the first write, the loop answers and more changes arrive.
  for (int i = 2; i <= 4; ++i) loop.run([&] { saves.submit(content_with_title(std::to_string(i))); return 0; });
  loop.run([&] {
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> {
      co_await saves.durable(4);
      last_durable = true;
    }, asio::detached);
    return 0;
  });
  EXPECT_FALSE(first_durable) << "answered before its change was on disk";

  store.open();
  saves.flush();
  auto writes = store.writes();
  // Change 1 was already being written when 2, 3 and 4 came in, so the second write carries only
  // the newest content, 4.
  ASSERT_EQ(writes.size(), 2u) << "changes 2 to 4 share one write";
  EXPECT_EQ(saved_title(writes[0]), "1");
  EXPECT_EQ(saved_title(writes[1]), "4");
  // The waiting coroutines resume on the loop thread, possibly after flush() has returned, so the
  // flags are polled for up to 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && !last_durable; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(first_durable);
  EXPECT_TRUE(last_durable);
}

// Leaving the inner scope destroys the queue before the loop, in reverse order of declaration, and
// the store outlives both. Of the 50 changes only the last has to be found in the store, however
// many writes were shared.
TEST(SaveQueue, EndingTheProgramFinishesThePendingWrite) {
  corvane::testing::MemoryStore store;
  {
    Loop loop;
    corvane::server::SaveQueue saves(store, loop.io.get_executor());
    loop.run([&] {
      for (int i = 1; i <= 50; ++i) saves.submit(content_with_title(std::to_string(i)));
      return 0;
    });
  }
  ASSERT_TRUE(store.data);
  EXPECT_EQ(saved_title(*store.data), "50");
}

// A store that takes its time over every write.
class SlowDisk final : public core::Store {
 public:
  explicit SlowDisk(std::filesystem::path file) : real_(std::move(file)) {}
  std::optional<std::string> read_data() override { return real_.read_data(); }
  void write_data(std::string_view text) override {
    // Long enough that the requests sent after the 300 ms pause in the test below still fall
    // within the write, with about 1200 ms to spare.
    std::this_thread::sleep_for(1500ms);
    real_.write_data(text);
  }
  std::optional<std::filesystem::path> keep_unreadable_copy() override { return real_.keep_unreadable_copy(); }
  std::filesystem::path interval_logo_path() const override { return real_.interval_logo_path(); }
  void write_interval_logo(std::string_view bytes) override { real_.write_interval_logo(bytes); }
  void remove_interval_logo() override { real_.remove_interval_logo(); }
  std::optional<std::int64_t> interval_logo_version() const override { return real_.interval_logo_version(); }

 private:
  corvane::storage::FileStore real_;
};

TEST(SaveQueue, SlowDiskDelaysNeitherTheStateNorLevelReadings) {
  corvane::testing::TempDir dir;
  corvane::testing::TestServerOptions options{{}, dir / "track-history.json", {}};
  // Swaps in the slow store while keeping the real file, so the result can be read back from disk.
  options.make_store = [](const std::filesystem::path& file) { return std::make_unique<SlowDisk>(file); };
  corvane::testing::TestServer server(options);

  // Posted from a thread of its own, because the call returns only when the server answers.
  auto change = std::async(std::launch::async, [&] {
    return server.post_json("/api/manual", json::object{{"artist", "A"}, {"title", "On disk"}}).status;
  });
  // The change is being written; meanwhile the overlay and the level readings are answered.
  std::this_thread::sleep_for(300ms);
  // A zero wait only polls: timeout means the answer has not arrived yet.
  EXPECT_EQ(change.wait_for(0ms), std::future_status::timeout) << "answered before the write ended";
  EXPECT_EQ(server.get("/api/state").status, 200);
  EXPECT_EQ(server.post_json("/api/visualizer", json::object{{"bands", json::array(12, 0.1)}, {"level", 0.5}}).status, 204);
  EXPECT_EQ(change.wait_for(0ms), std::future_status::timeout) << "the readings waited for the disk";
  EXPECT_EQ(change.get(), 200);
  // Answered means written.
  auto saved = corvane::storage::read_file(dir / "track-history.json");
  // The file is read while the server is still running, so the text cannot have come from a final
  // write at shutdown.
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("On disk"), std::string::npos);
}

}  // namespace
