// Writes the data file on a thread of its own, so that the event loop never waits for the
// disk. Changes that arrive while a write runs share the next write: only the newest content
// is written, and it holds all of them. A request that changed the state awaits `durable()`
// before it is answered, so an acknowledged change is on disk.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app_state.hpp"

namespace corvane::server {

class SaveQueue final : public core::SaveSink {
 public:
  // `loop` runs the coroutines that await `durable()`.
  SaveQueue(core::Store& store, boost::asio::any_io_executor loop);
  // Finishes the pending write before the thread ends.
  ~SaveQueue() override;
  SaveQueue(const SaveQueue&) = delete;
  SaveQueue& operator=(const SaveQueue&) = delete;

  // ---- on the event loop ----
  void submit(core::DataFileContent content) override;
  // How many contents were submitted so far: a handler compares it before and after.
  std::uint64_t submitted() const { return submitted_; }
  // Completes once the write holding content number `generation` has ended (written, or
  // failed and logged: a failed save is tried again with the next change).
  boost::asio::awaitable<void> durable(std::uint64_t generation);

  // ---- any thread ----
  // Blocks until everything submitted so far has been written.
  void flush();

 private:
  struct LoopSide;
  void run();

  core::Store& store_;
  boost::asio::any_io_executor loop_;
  std::shared_ptr<LoopSide> loop_side_;
  std::uint64_t submitted_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::optional<core::DataFileContent> pending_;
  std::uint64_t pending_generation_ = 0;
  std::uint64_t written_generation_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::server
