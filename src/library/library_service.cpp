// One job thread runs scans and removals in order; fingerprinting fans out from it to the
// library's own workers. Readers (recognition, status) use LMDB read transactions, which
// never wait for the writer.
#include "library/library_service.hpp"

#include <thread>

#include "util/log.hpp"

namespace corvane::library {

namespace fs = std::filesystem;

namespace {

unsigned background_threads(unsigned asked) {
  if (asked != 0) return asked;
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 1;
}

}  // namespace

LibraryService::LibraryService(fs::path store_folder, unsigned index_threads)
    : store_folder_(std::move(store_folder)), index_threads_(background_threads(index_threads)) {
  worker_ = util::StoppableThread([this](util::StopSignal& stop) { run_jobs(stop); });
}

LibraryService::~LibraryService() {
  stopping_ = true;
  worker_.request_stop();
}

std::shared_ptr<MusicLibrary> LibraryService::open_library(bool create) {
  std::lock_guard lock(mutex_);
  if (library_) return library_;
  std::error_code ec;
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

LibraryStatus LibraryService::status() {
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
      busy_ = false;
      current_folder_.clear();
      if (!stop.wait(lock, wake_, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      current_kind_ = job.kind;
      current_folder_ = job.folder.string();
      if (job.kind != Job::Kind::remove) progress_ = {};
      error_.clear();
    }
    try {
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
  switch (job.kind) {
    case Job::Kind::add:
      library.add_folders({job.folder}, report, &stopping_, index_threads_);
      break;
    case Job::Kind::rescan:
      library.rescan(report, &stopping_, index_threads_);
      break;
    case Job::Kind::remove:
      library.remove_folder(job.folder);
      break;
  }
}

}  // namespace corvane::library
