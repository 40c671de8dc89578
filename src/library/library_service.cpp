// One job thread runs scans and removals in order; fingerprinting fans out from it to the
// library's own workers. Readers (recognition, status) use LMDB read transactions, which
// never wait for the writer.
#include "library/library_service.hpp"

#include <thread>

#include "util/log.hpp"

namespace corvane::library {

namespace fs = std::filesystem;

namespace {

// An explicit count is taken as it is. With 0, 8 cores give 7 threads, while 1 core, or a count
// the platform can't tell (reported as 0), gives 1.
unsigned background_threads(unsigned asked) {
  if (asked != 0) return asked;
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 1;
}

}  // namespace

LibraryService::LibraryService(fs::path store_folder, unsigned index_threads)
    : store_folder_(std::move(store_folder)), index_threads_(background_threads(index_threads)) {
  // Started in the body, once the queue, mutex and flags that run_jobs() uses are all built.
  worker_ = util::StoppableThread([this](util::StopSignal& stop) { run_jobs(stop); });
}

// The running job sees the stop flag within moments (the walk checks it per entry, the
// decoders per chunk, merges every few thousand postings), so the join below is short.
LibraryService::~LibraryService() {
  {
    std::lock_guard lock(mutex_);
    // Outlives the per-job reset of stop_job_, so a job taken from the queue after this point
    // starts with its stop flag already set.
    shutting_down_ = true;
    stop_job_ = true;
  }
  worker_.request_stop();
}

std::shared_ptr<MusicLibrary> LibraryService::open_library(bool create) {
  std::lock_guard lock(mutex_);
  // The lock is held through the opening, so the worker and a reader can't both open the store. A
  // failed opening leaves library_ empty and the next call tries again.
  if (library_) return library_;
  std::error_code ec;
  // Merely asking for the library must not create an empty store. A lookup error counts as no
  // store here.
  if (!create && !fs::exists(store_folder_ / "data.mdb", ec)) return nullptr;
  library_ = std::make_shared<MusicLibrary>(store_folder_);
  return library_;
}

std::shared_ptr<const MusicLibrary> LibraryService::library() {
  try {
    return open_library(false);
  } catch (const std::exception& e) {
    util::app_log().error("The music library could not be opened; recognising without it", e);
    return nullptr;
  }
}

void LibraryService::add_folder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Job{Job::Kind::add, folder});
  wake_.notify_all();
}

void LibraryService::remove_folder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Job{Job::Kind::remove, folder});
  wake_.notify_all();
}

void LibraryService::rescan() {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Job{Job::Kind::rescan, {}});
  wake_.notify_all();
}

void LibraryService::cancel_scans() {
  std::lock_guard lock(mutex_);
  // Waiting removals keep their order.
  std::erase_if(jobs_, [](const Job& job) { return job.kind != Job::Kind::remove; });
  // current_kind_ still names the last job when the thread is idle, hence the test of busy_ as
  // well.
  if (busy_ && current_kind_ != Job::Kind::remove) stop_job_ = true;
}

std::optional<std::string> LibraryService::refusal(const fs::path& folder) const {
  return refused_music_folder(folder, store_folder_.parent_path());
}

LibraryStatus LibraryService::status() {
  // Fetched before the lock below, since open_library() takes the same non-recursive mutex.
  auto library = this->library();
  LibraryStatus status;
  {
    std::lock_guard lock(mutex_);
    status.indexing = busy_ || !jobs_.empty();
    status.removing = current_kind_ == Job::Kind::remove;
    status.current_folder = current_folder_;
    status.progress = progress_;
    status.error = error_;
  }
  if (!library) return status;
  try {
    const IndexStore& store = library->store();
    status.folders = store.folders();
    status.totals = store.totals();
    status.skipped = store.skipped(kSkippedShown);
    // A job's own error goes first; the damage notice shows only when there is none.
    if (status.totals.damaged_segments > 0 && status.error.empty()) {
      status.error = std::to_string(status.totals.damaged_segments) +
                     " of the index's postings files are damaged and skipped: remove the folders and add them again "
                     "to index their tracks anew";
    }
  } catch (const std::exception& e) {
    status.error = e.what();
  }
  return status;
}

void LibraryService::run_jobs(util::StopSignal& stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Cleared under the same lock that checks the queue, so status() sees no idle gap between
      // two queued jobs.
      busy_ = false;
      current_folder_.clear();
      if (!stop.wait(lock, wake_, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      current_kind_ = job.kind;
      current_folder_ = job.folder.string();
      // A removal reports no progress, so the figures of the last scan stay on show.
      if (job.kind != Job::Kind::remove) progress_ = {};
      error_.clear();
      // Drops a cancel aimed at the previous job, but keeps the flag set during shutdown.
      stop_job_ = shutting_down_;
    }
    try {
      // Called without the lock, which open_library() and the progress reports take themselves. A
      // throw ends this job only; the loop goes on to the next.
      run(job, *open_library(true));
    } catch (const std::exception& e) {
      util::app_log().error("Music library job failed", e);
      std::lock_guard lock(mutex_);
      error_ = e.what();
    }
  }
}

void LibraryService::run(const Job& job, MusicLibrary& library) {
  auto report = [this](const IndexProgress& progress) {
    std::lock_guard lock(mutex_);
    progress_ = progress;
  };
  IndexProgress done;
  switch (job.kind) {
    case Job::Kind::add:
      done = library.add_folders({job.folder}, report, &stop_job_, index_threads_);
      break;
    case Job::Kind::rescan:
      done = library.rescan(report, &stop_job_, index_threads_);
      break;
    case Job::Kind::remove:
      // Gets no stop flag and returns before the scan results below are stored.
      library.remove_folder(job.folder);
      return;
  }
  std::lock_guard lock(mutex_);
  progress_ = done;
  // A stopped scan reports the stop even if the walk failed too.
  if (done.stopped) {
    error_ = "Scan stopped: " + std::to_string(done.files_indexed) + " files indexed before it stopped, nothing removed";
  } else if (!done.walk_failure.empty()) {
    error_ = done.walk_failure;
  }
}

}  // namespace corvane::library
