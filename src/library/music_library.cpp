// Scanning folders, fingerprinting on worker threads, writing on the calling thread.
#include "library/music_library.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process_info.hpp"
#include "platform/files.hpp"
#include "util/stoppable_thread.hpp"

namespace corvane::library {

namespace fs = std::filesystem;

namespace {

// A worker hands the writer: a track ready to store, or why the file was skipped.
struct Fingerprinted {
  FoundFile file;
  std::optional<TrackRecord> record;
  std::vector<Print> prints;
  std::string failure;
  bool stopped = false;  // neither: the scan was stopped while the file was read
};

// Thrown from the decoder's callback to leave a file midway. It is not a std::exception, so a stop
// is not recorded as a file that failed.
struct Stopped {};

// The one spelling under which folders are stored and compared: absolute, links resolved, no
// trailing slash, so "/music/" and "/music" are the same folder. The length check keeps "/"
// itself. If the path cannot be resolved, its text is used as given.
std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(path, ec), ec);
  std::string text = (ec ? path : absolute).string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// Size and modification time together tell a changed file from an unchanged one without reading
// its content.
std::optional<FileStamp> stamp_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return FileStamp{size, static_cast<std::int64_t>(nanos)};
}

// Compares whole path components, so "/usr/library" is not inside "/usr/lib" as a text prefix
// would have it. A folder counts as inside itself, and a path shorter than the folder does not.
bool inside(const fs::path& path, const fs::path& folder) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// The system's own folders: never music, and some without end (/proc, /sys, /dev), so
// neither they nor anything inside them is scanned.
constexpr const char* kSystemFolders[] = {
    "/bin",         "/boot",     "/dev",     "/etc",         "/lib",     "/lib32",      "/lib64",
    "/libx32",      "/proc",     "/run",     "/sbin",        "/sys",     "/usr/bin",    "/usr/include",
    "/usr/lib",     "/usr/lib32", "/usr/lib64", "/usr/libexec", "/usr/sbin", "/usr/src",  "/var/lib",
    "/var/log",     "/var/cache", "/System", "/Library",     "/cores",   "/private/etc", "/private/var/db"};
// Folders that hold the system's folders beside others: refused themselves, while music
// installed inside them (/usr/share/...) may be added.
constexpr const char* kSystemParents[] = {"/usr", "/usr/share", "/usr/local", "/var", "/opt", "/private",
                                          "/private/var"};

// Walks one folder tree depth first, each folder once.
class Walker {
 public:
  Walker(const std::atomic<bool>* stop, const WalkLimits& limits) : stop_(stop), limits_(limits) {}

  // Results are moved out and the set of seen folders is not reset, so a Walker serves one walk.
  FolderWalk walk(const fs::path& root) {
    visit(root, 0);
    std::sort(out_.files.begin(), out_.files.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    return std::move(out_);
  }

 private:
  bool fail(std::string why) {
    // Only the first reason is kept. Returning false lets `visit` record the failure and end the
    // walk in one statement.
    if (out_.complete) out_.complete = false, out_.failure = std::move(why);
    return false;
  }

  bool stopped() {
    if (stop_ == nullptr || !stop_->load()) return false;
    fail("the scan was stopped");
    return true;
  }

  // False once the walk is to end.
  bool visit(const fs::path& folder, std::size_t depth) {
    auto identity = platform::file_identity(folder);
    if (!identity) return fail("cannot read " + folder.string());
    // Identity rather than path is compared, so a folder reached again through a link is passed
    // over. That is no failure, and it is what ends a cycle of links.
    if (!seen_.insert(*identity).second) return true;
    // Counted after the insert: a tree with exactly `most_folders` folders still passes, and the
    // next new one fails the walk.
    if (seen_.size() > limits_.most_folders) return fail("more than " + std::to_string(limits_.most_folders) + " folders");
    std::error_code ec;
    // A folder that cannot be read fails the walk (rather than counting as empty), so its
    // tracks are not taken for gone.
    fs::directory_iterator it(folder, ec), end;
    if (ec) return fail("cannot read " + folder.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (stopped()) return false;
      const fs::path path = it->path();
      // Kept apart from `ec`, so that an entry whose type cannot be read does not look like an
      // error of the directory iteration.
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        // The root is at depth 0, so with the default limit folders at depth 40 are read and the
        // first one at depth 41 fails the whole walk.
        if (depth + 1 > limits_.deepest) {
          return fail("folders nested more than " + std::to_string(limits_.deepest) + " deep at " + path.string());
        }
        if (!visit(path, depth + 1)) return false;
      } else if (it->is_regular_file(type_ec) && is_music_file(path)) {
        if (auto stamp = stamp_of(path)) out_.files.push_back(FoundFile{path, *stamp});
        if (out_.files.size() > limits_.most_files) return fail("more than " + std::to_string(limits_.most_files) + " music files");
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop finishes as if the
    // folder were done. Only this check tells a broken read from a complete one.
    if (ec) return fail("could not read all of " + folder.string() + ": " + ec.message());
    return true;
  }

  const std::atomic<bool>* stop_;
  const WalkLimits& limits_;
  std::set<platform::FileIdentity> seen_;
  FolderWalk out_;
};

// Turns each outcome into a value for the writer: a record with prints, a failure text, or
// `stopped`. Standard exceptions end here and do not escape into the worker thread.
Fingerprinted fingerprint_file(const FoundFile& file, const std::atomic<bool>* stop) {
  Fingerprinted out{file, std::nullopt, {}, {}};
  try {
    Fingerprinter fingerprinter;
    decode_stream(file.path, [&](std::span<const float> samples) {
      // Checked for each block of samples, so a stop does not have to wait for the end of a long
      // file.
      if (stop != nullptr && stop->load()) throw Stopped{};
      fingerprinter.add(samples);
    });
    double seconds = static_cast<double>(fingerprinter.samples_added()) / kFingerprintRate;
    out.prints = fingerprinter.finish();
    // Digital silence (a sparse or zero-filled file) holds nothing to recognise.
    if (out.prints.empty()) throw UndecodableFile("no music in the file, only silence");
    TrackRecord record;
    record.path = file.path.string();
    record.tags = read_tags(file.path);
    record.stamp = file.stamp;
    record.seconds = seconds;
    out.record = std::move(record);
  } catch (const Stopped&) {
    out.stopped = true;
  } catch (const std::exception& e) {
    out.failure = e.what();
    // The prints may already be made when a later step such as reading the tags throws; a failed
    // file carries none.
    out.prints.clear();
  }
  return out;
}

// Workers take files in order and hand results to `store` on the calling thread, at most
// a few ahead, so memory stays bounded by the thread count.
void fingerprint_in_parallel(const std::vector<FoundFile>& files, unsigned threads, const std::atomic<bool>* stop,
                             const std::function<void(Fingerprinted)>& store) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Fingerprinted> ready;
  std::size_t next = 0, finished_workers = 0;
  // Limits when a new file is started, not the exact queue length. With 4 threads no file is taken
  // once 8 results wait, but files already in work may still be added, up to 11.
  const std::size_t most_waiting = threads * 2;
  auto stopping = [&] { return stop != nullptr && stop->load(); };
  auto work = [&] {
    platform::run_as_background_work();  // decoding and fingerprinting yield to the event loop
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(mutex);
        // Waits while the queue is full. The writer's notify after each result it takes wakes the
        // workers, which then also notice a stop.
        changed.wait(lock, [&] { return ready.size() < most_waiting || stopping(); });
        if (next >= files.size() || stopping()) break;
        index = next++;
      }
      // Runs without the lock, so files are decoded in parallel. Results therefore queue in the
      // order they finish, which need not be the order of `files`.
      Fingerprinted result = fingerprint_file(files[index], stop);
      std::lock_guard lock(mutex);
      ready.push_back(std::move(result));
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    // Counted under the lock after the worker's last result is queued, so once all workers are
    // counted no further result can arrive.
    ++finished_workers;
    changed.notify_all();
  };
  std::vector<util::StoppableThread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);
  for (;;) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !ready.empty() || finished_workers == threads; });
    // An empty queue after the wait means that all workers have finished. Results still queued at
    // that point are stored first, also after a stop.
    if (ready.empty()) break;
    Fingerprinted result = std::move(ready.front());
    ready.pop_front();
    changed.notify_all();
    // Released before storing, so that workers can queue results while the writer is busy with the
    // store.
    lock.unlock();
    store(std::move(result));
  }
}

}  // namespace

FolderWalk walk_music_folder(const fs::path& folder, const std::atomic<bool>* stop, const WalkLimits& limits) {
  return Walker(stop, limits).walk(folder);
}

// The path is resolved first, so a link to a system folder is refused like the folder itself.
// System folders are refused with all they contain, the parents only by exact match: "/usr/lib/x"
// is refused, "/usr/share/music" is not.
std::optional<std::string> refused_music_folder(const fs::path& folder, const fs::path& data_folder) {
  fs::path path(absolute_text(folder));
  if (path == path.root_path()) return "That is the whole disk: add the folder that holds your music";
  for (const char* system : kSystemFolders) {
    if (inside(path, system)) return "That is one of the system's own folders, not a music folder";
  }
  for (const char* system : kSystemParents) {
    if (path == system) return "That folder holds the system's own folders: add the folder that holds your music";
  }
  if (!data_folder.empty() && inside(path, absolute_text(data_folder))) {
    return "That folder is inside the program's data folder, where the index itself lives";
  }
  return std::nullopt;
}

fs::path library_folder(const fs::path& data_folder) { return data_folder / "music-library"; }

MusicLibrary::MusicLibrary(const fs::path& store_folder) : store_(store_folder), store_folder_(store_folder) {}

IndexProgress MusicLibrary::add_folders(const std::vector<fs::path>& folders, const ProgressFn& progress,
                                        const std::atomic<bool>* stop, unsigned threads) {
  // All folders are checked before the first is remembered, so one refused folder leaves the store
  // unchanged.
  for (const fs::path& folder : folders) {
    if (auto refused = refused_music_folder(folder, store_folder_)) throw RefusedFolder(*refused);
  }
  IndexProgress state;
  std::vector<FoundFile> to_index;
  for (const fs::path& folder : folders) {
    std::string name = absolute_text(folder);
    store_.add_folder(name);
    FolderWalk walk = walk_music_folder(name, stop, walk_limits_);
    // The first failure is the one reported; later folders are still walked.
    if (!walk.complete && state.walk_failure.empty()) {
      state.walk_failure = "The scan of " + name + " did not finish (" + walk.failure + "): nothing was removed";
    }
    // Only a walk that finished tells which files are gone.
    if (walk.complete) {
      std::set<std::string> present;
      for (const FoundFile& file : walk.files) present.insert(file.path.string());
      // Tracks the store knows under this folder but the walk did not find are removed. After an
      // unfinished walk the same comparison would drop tracks that were merely not reached.
      for (const std::string& known : store_.paths_under(name)) {
        if (present.count(known) == 0) {
          store_.remove_path(known);
          ++state.files_removed;
        }
      }
    }
    state.files_found += walk.files.size();
    // Also runs for an unfinished walk: the files it did find can be indexed, only removal needs
    // the full list.
    for (FoundFile& file : walk.files) {
      std::string path = file.path.string();
      auto track = store_.track_at(path);
      // The skipped list is consulted only when no track is stored at the path. A file that failed
      // before is tried again once its size or time changes.
      auto skipped = track ? std::nullopt : store_.skipped_at(path);
      if ((track && track->stamp == file.stamp) || (skipped && skipped->stamp == file.stamp)) {
        ++state.files_done;
        track ? ++state.files_unchanged : ++state.files_skipped;
      } else {
        to_index.push_back(std::move(file));
      }
    }
  }
  if (progress) progress(state);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // No more workers than files, but at least one: with nothing to index, a single worker starts,
  // finds no file and ends.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(to_index.size(), 1)));
  fingerprint_in_parallel(to_index, threads, stop, [&](Fingerprinted result) {
    // Nothing is recorded for a file cut off by a stop, neither as track nor as skipped, so the
    // next scan takes it up again.
    if (result.stopped) return;
    if (result.record) {
      // Read before the record is moved into the store on the next line.
      state.seconds_indexed += result.record->seconds;
      store_.add_track(std::move(*result.record), std::move(result.prints));
      ++state.files_indexed;
    } else {
      store_.add_skipped(SkippedFile{result.file.path.string(), result.failure, result.file.stamp});
      ++state.files_skipped;
    }
    ++state.files_done;
    if (progress) progress(state);
  });
  state.stopped = stop != nullptr && stop->load();
  // Runs after a stop as well, so the tracks stored up to that point are part of the flush.
  store_.flush(stop);
  return state;
}

IndexProgress MusicLibrary::rescan(const ProgressFn& progress, const std::atomic<bool>* stop, unsigned threads) {
  std::vector<fs::path> folders;
  // A folder remembered from before such folders were refused is no longer scanned.
  for (const std::string& folder : store_.folders()) {
    if (!refused_music_folder(folder, store_folder_)) folders.emplace_back(folder);
  }
  return add_folders(folders, progress, stop, threads);
}

// The paths are collected before anything is removed, and their number is the result. Compaction
// comes last, once the folder's tracks and the folder itself are gone from the store.
std::size_t MusicLibrary::remove_folder(const fs::path& folder) {
  std::string name = absolute_text(folder);
  std::vector<std::string> paths = store_.paths_under(name);
  for (const std::string& path : paths) store_.remove_path(path);
  store_.remove_folder(name);
  store_.compact();
  return paths.size();
}

std::optional<Identified> MusicLibrary::identify(std::span<const float> samples, const MatchSettings& settings) const {
  return identify_prints(fingerprint(samples), settings);
}

// The filter lets a single id through, so other tracks are neither candidates nor runners-up.
std::optional<Match> MusicLibrary::match_track(const std::vector<Print>& prints, TrackId track,
                                               const MatchSettings& settings) const {
  return store_.match(prints, settings, [track](TrackId id) { return id == track; });
}

std::optional<Identified> MusicLibrary::identify_prints(const std::vector<Print>& prints,
                                                        const MatchSettings& settings) const {
  auto match = store_.match(prints, settings);
  if (!match) return std::nullopt;
  auto track = store_.track(match->track);
  // A match whose track the store cannot return is reported as no match.
  if (!track) return std::nullopt;
  return Identified{*match, std::move(*track)};
}

}  // namespace corvane::library
