// Scanning folders, fingerprinting on worker threads, writing on the calling thread.
#include "library/music_library.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "util/stoppable_thread.hpp"

namespace corvane::library {

namespace fs = std::filesystem;

namespace {

struct FoundFile {
  fs::path path;
  FileStamp stamp;
};

// What a worker hands the writer: a track ready to store, or why the file was skipped.
struct Fingerprinted {
  FoundFile file;
  std::optional<TrackRecord> record;
  std::vector<Print> prints;
  std::string failure;
};

std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(path, ec), ec);
  std::string text = (ec ? path : absolute).string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return FileStamp{size, static_cast<std::int64_t>(nanos)};
}

std::vector<FoundFile> music_files_under(const fs::path& folder) {
  std::vector<FoundFile> found;
  std::error_code ec;
  auto options = fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink;
  for (fs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || !is_music_file(it->path())) continue;
    if (auto stamp = stamp_of(it->path())) found.push_back(FoundFile{it->path(), *stamp});
  }
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
  return found;
}

Fingerprinted fingerprint_file(const FoundFile& file) {
  Fingerprinted out{file, std::nullopt, {}, {}};
  try {
    std::vector<float> samples = decode_file(file.path);
    out.prints = fingerprint(samples);
    TrackRecord record;
    record.path = file.path.string();
    record.tags = read_tags(file.path);
    record.stamp = file.stamp;
    record.seconds = static_cast<double>(samples.size()) / kFingerprintRate;
    out.record = std::move(record);
  } catch (const std::exception& e) {
    out.failure = e.what();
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
  const std::size_t most_waiting = threads * 2;
  auto stopping = [&] { return stop != nullptr && stop->load(); };
  auto work = [&] {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready.size() < most_waiting || stopping(); });
        if (next >= files.size() || stopping()) break;
        index = next++;
      }
      Fingerprinted result = fingerprint_file(files[index]);
      std::lock_guard lock(mutex);
      ready.push_back(std::move(result));
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    ++finished_workers;
    changed.notify_all();
  };
  std::vector<util::StoppableThread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);
  for (;;) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !ready.empty() || finished_workers == threads; });
    if (ready.empty()) break;
    Fingerprinted result = std::move(ready.front());
    ready.pop_front();
    changed.notify_all();
    lock.unlock();
    store(std::move(result));
  }
}

}  // namespace

fs::path library_folder(const fs::path& data_folder) { return data_folder / "music-library"; }

MusicLibrary::MusicLibrary(const fs::path& store_folder) : store_(store_folder) {}

IndexProgress MusicLibrary::add_folders(const std::vector<fs::path>& folders, const ProgressFn& progress,
                                        const std::atomic<bool>* stop, unsigned threads) {
  IndexProgress state;
  std::vector<FoundFile> to_index;
  for (const fs::path& folder : folders) {
    std::string name = absolute_text(folder);
    store_.add_folder(name);
    std::vector<FoundFile> found = music_files_under(name);
    std::set<std::string> present;
    for (const FoundFile& file : found) present.insert(file.path.string());
    for (const std::string& known : store_.paths_under(name)) {
      if (present.count(known) == 0) {
        store_.remove_path(known);
        ++state.files_removed;
      }
    }
    state.files_found += found.size();
    for (FoundFile& file : found) {
      std::string path = file.path.string();
      auto track = store_.track_at(path);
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
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(to_index.size(), 1)));
  fingerprint_in_parallel(to_index, threads, stop, [&](Fingerprinted result) {
    if (result.record) {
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
  store_.flush();
  return state;
}

IndexProgress MusicLibrary::rescan(const ProgressFn& progress, const std::atomic<bool>* stop, unsigned threads) {
  std::vector<fs::path> folders;
  for (const std::string& folder : store_.folders()) folders.emplace_back(folder);
  return add_folders(folders, progress, stop, threads);
}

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

std::optional<Match> MusicLibrary::match_track(const std::vector<Print>& prints, TrackId track,
                                               const MatchSettings& settings) const {
  return store_.match(prints, settings, [track](TrackId id) { return id == track; });
}

std::optional<Identified> MusicLibrary::identify_prints(const std::vector<Print>& prints,
                                                        const MatchSettings& settings) const {
  auto match = store_.match(prints, settings);
  if (!match) return std::nullopt;
  auto track = store_.track(match->track);
  if (!track) return std::nullopt;
  return Identified{*match, std::move(*track)};
}

}  // namespace corvane::library
