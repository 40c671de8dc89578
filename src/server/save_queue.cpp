// The data file's writer thread and the event loop's side of it.
#include "server/save_queue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "platform/process_info.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;

namespace corvane::server {

// What only the event loop touches: the last write it heard of and the coroutines waiting.
// Shared with the handlers the writer posts, which may run after the queue is gone.
struct SaveQueue::LoopSide {
  std::uint64_t written = 0;
  std::vector<asio::steady_timer*> waiters;

  void heard_written(std::uint64_t generation) {
    written = std::max(written, generation);
    for (auto* waiter : waiters) waiter->cancel();
  }
};

SaveQueue::SaveQueue(core::Store& store, asio::any_io_executor loop)
    : store_(store), loop_(std::move(loop)), loop_side_(std::make_shared<LoopSide>()) {
  thread_ = std::thread([this] { run(); });
}

SaveQueue::~SaveQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SaveQueue::submit(core::DataFileContent content) {
  {
    std::lock_guard lock(mutex_);
    // A content not yet taken is replaced: the newer one holds its changes too.
    pending_ = std::move(content);
    pending_generation_ = ++submitted_;
  }
  wake_.notify_one();
}

asio::awaitable<void> SaveQueue::durable(std::uint64_t generation) {
  auto side = loop_side_;
  while (side->written < generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    side->waiters.push_back(&timer);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::erase(side->waiters, &timer);
  }
}

void SaveQueue::flush() {
  std::unique_lock lock(mutex_);
  written_.wait(lock, [this] { return !pending_ && written_generation_ == pending_generation_; });
}

void SaveQueue::run() {
  platform::run_as_background_work();
  // Kept from one save to the next: a fresh buffer of the file's size (8 MB at the data
  // file's limits) is fresh pages from the system every time, thousands of page faults that
  // cost more than writing the text into them.
  std::string text;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;  // stopping with nothing left to write
    core::DataFileContent content = std::move(*pending_);
    pending_.reset();
    std::uint64_t generation = pending_generation_;
    lock.unlock();
    try {
      core::data_file_text_into(content, text);
      store_.write_data(text);
    } catch (const std::exception& e) {
      util::app_log().warning(std::string("Could not save track history: ") + e.what());
    }
    content = {};  // let go of the shared saved sets before the loop hears of it
    asio::post(loop_, [side = std::weak_ptr<LoopSide>(loop_side_), generation] {
      if (auto alive = side.lock()) alive->heard_written(generation);
    });
    lock.lock();
    written_generation_ = generation;
    written_.notify_all();
  }
}

}  // namespace corvane::server
