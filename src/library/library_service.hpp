// The music library inside the running program: one store shared by the `local` recognition
// step and a background indexer, so folders added on the control page are recognised as
// soon as their tracks are stored, without a restart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/music_library.hpp"
#include "util/stoppable_thread.hpp"

namespace corvane::library {

struct LibraryStatus {
  std::vector<std::string> folders;
  bool indexing = false;           // a scan or removal is running or waiting
  bool removing = false;           // the running (or, when idle, the last) job removes a folder
  std::string current_folder;      // what the running scan looks at
  IndexProgress progress;          // of the running scan, or of the last one
  StoreTotals totals;
  std::vector<SkippedFile> skipped;  // the first few files that could not be read
  std::string error;               // why the last job failed or stopped early, if it did
};

class LibraryService {
 public:
  // `index_threads` 0: one fewer than the cores, at least one, so recognition keeps a core.
  explicit LibraryService(std::filesystem::path store_folder, unsigned index_threads = 0);
  ~LibraryService();
  LibraryService(const LibraryService&) = delete;
  LibraryService& operator=(const LibraryService&) = delete;

  // The open store, or none while the DJ has added no music. Opens a store another process
  // (the command line) has created meanwhile.
  std::shared_ptr<const MusicLibrary> library();

  // Queued for the indexing thread, in order; both return at once.
  void add_folder(const std::filesystem::path& folder);
  void remove_folder(const std::filesystem::path& folder);
  void rescan();
  // Stops the running scan (whole tracks found so far stay) and drops the scans waiting;
  // removals still run. Returns at once.
  void cancel_scans();
  // Why the folder cannot be added, or nothing when it can.
  std::optional<std::string> refusal(const std::filesystem::path& folder) const;

  LibraryStatus status();

  static constexpr std::size_t kSkippedShown = 50;

 private:
  struct Job {
    enum class Kind { add, remove, rescan } kind;
    std::filesystem::path folder;
  };
  std::shared_ptr<MusicLibrary> open_library(bool create);
  void run_jobs(util::StopSignal& stop);
  void run(const Job& job, MusicLibrary& library);

  const std::filesystem::path store_folder_;
  const unsigned index_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  Job::Kind current_kind_ = Job::Kind::add;
  std::string current_folder_;
  IndexProgress progress_;
  std::string error_;
  std::shared_ptr<MusicLibrary> library_;
  // Ends the running job early: set by cancel_scans() and at shutdown, cleared per job.
  std::atomic<bool> stop_job_{false};
  bool shutting_down_ = false;
  util::StoppableThread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace corvane::library
