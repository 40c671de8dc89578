/*
 * Starts a fixed set of threads that all run one io_context; a work guard keeps them waiting while
 * it is empty, until stop() releases the guard and joins them.
 */
#include "util/background_workers.hpp"

#include "platform/process_info.hpp"
#include "util/log.hpp"

namespace corvane::util {

BackgroundWorkers::BackgroundWorkers(std::size_t threads) : keep_running_(context_.get_executor()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      platform::run_as_background_work();
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          // Work that lets an exception escape loses only itself, never the thread.
          app_log().error("Background work failed", e);
        }
      }
    });
  }
}

BackgroundWorkers::~BackgroundWorkers() { stop(); }

void BackgroundWorkers::stop() {
  // Without the guard, run() returns once no work is left, so posted work still finishes before
  // the joins.
  keep_running_.reset();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace corvane::util
