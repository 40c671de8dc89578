// The program's worker threads for the work that must never run on the event loop: decoding
// posted samples, fingerprinting windows of the stream, matching them against the library and
// the learned prints, computing the service's signatures, parsing large request bodies.
//
// One owner (the application), one way to stop (`stop()`, which the destructor calls too),
// and background priority on every thread, so that a burst of lookups never takes the
// processor from the event loop that serves the overlay. Work is handed over as to any Asio
// executor: `asio::post(workers.executor(), ...)` or `co_spawn(workers.executor(), ...)`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::util {

class BackgroundWorkers {
 public:
  explicit BackgroundWorkers(std::size_t threads = 2);
  ~BackgroundWorkers();
  BackgroundWorkers(const BackgroundWorkers&) = delete;
  BackgroundWorkers& operator=(const BackgroundWorkers&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t size() const { return threads_.size(); }

  // Work already handed over runs to its end (lookups and signatures take milliseconds;
  // dropping them would destroy coroutine frames whose owners are gone), then the threads
  // are joined. Safe to call more than once; not from a worker thread.
  void stop();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::util
