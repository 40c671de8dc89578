// The DJ's own music, indexed for offline recognition: folders in, tracks out.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/index_store.hpp"

namespace corvane::library {

struct IndexProgress {
  std::size_t files_found = 0;      // music files in the folders
  std::size_t files_done = 0;       // looked at so far (indexed, unchanged or skipped)
  std::size_t files_indexed = 0;    // fingerprinted in this run
  std::size_t files_unchanged = 0;  // same size and time as when last indexed
  std::size_t files_skipped = 0;    // could not be decoded
  double seconds_indexed = 0;       // audio fingerprinted in this run
  std::size_t files_removed = 0;    // gone from the folders since the last scan
  bool stopped = false;             // stopped before the end
  std::string walk_failure;         // a folder walk that did not finish, and why
};

using ProgressFn = std::function<void(const IndexProgress&)>;

struct FoundFile {
  std::filesystem::path path;
  FileStamp stamp;
};

// How far a walk through a music folder goes before it gives up: far past any music
// collection, near enough that a folder tree without end is noticed in seconds.
struct WalkLimits {
  std::size_t deepest = 40;             // folder levels below the added folder
  std::size_t most_folders = 200'000;
  std::size_t most_files = 1'000'000;   // music files
};

struct FolderWalk {
  std::vector<FoundFile> files;  // music files, sorted by path
  // Every folder was read to its end: only then is a file missing from `files` gone.
  bool complete = true;
  std::string failure;  // why not, for the DJ
};

// The music files under `folder`. Links to folders are followed, each folder is read once
// (a link back up, or two links to one folder, are seen through), and the walk stops at
// the limits, at the first folder it cannot read, or when `stop` becomes true.
FolderWalk walk_music_folder(const std::filesystem::path& folder, const std::atomic<bool>* stop = nullptr,
                             const WalkLimits& limits = {});

// Why a folder cannot be added, or nothing when it can: the whole disk, the system's own
// folders and the program's data folder (where the index lives) are refused.
std::optional<std::string> refused_music_folder(const std::filesystem::path& folder,
                                                const std::filesystem::path& data_folder);

class RefusedFolder : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Identified {
  Match match;
  TrackRecord track;
};

// The store's folder inside the program's data folder.
std::filesystem::path library_folder(const std::filesystem::path& data_folder);

class MusicLibrary {
 public:
  explicit MusicLibrary(const std::filesystem::path& store_folder);

  // Indexes new and changed music files under the folders (and remembers the folders).
  // Files already indexed with the same size and time are left alone; a file that cannot
  // be decoded is listed and skipped. Decoding runs on `threads` workers (0: one per core).
  // Stops early, with whole tracks stored, when `stop` becomes true. Tracks are taken out
  // only for files missing from a walk that finished; a walk that did not says why in
  // `IndexProgress::walk_failure`. Throws RefusedFolder for a folder that cannot be added.
  IndexProgress add_folders(const std::vector<std::filesystem::path>& folders, const ProgressFn& progress = {},
                            const std::atomic<bool>* stop = nullptr, unsigned threads = 0);
  // Scans every remembered folder again.
  IndexProgress rescan(const ProgressFn& progress = {}, const std::atomic<bool>* stop = nullptr, unsigned threads = 0);
  // Forgets the folder and every track under it; returns how many files that was.
  std::size_t remove_folder(const std::filesystem::path& folder);

  // Mono samples at kFingerprintRate; a confident match or nothing.
  std::optional<Identified> identify(std::span<const float> samples, const MatchSettings& settings = {}) const;
  // The same from prints already made (one window's prints serve several lookups).
  std::optional<Identified> identify_prints(const std::vector<Print>& prints, const MatchSettings& settings = {}) const;
  // Whether the prints hold that one track, under `settings`.
  std::optional<Match> match_track(const std::vector<Print>& prints, TrackId track, const MatchSettings& settings) const;

  // Tests stand in smaller limits for a walk that cannot finish.
  void set_walk_limits(const WalkLimits& limits) { walk_limits_ = limits; }

  IndexStore& store() { return store_; }
  const IndexStore& store() const { return store_; }

 private:
  IndexStore store_;
  std::filesystem::path store_folder_;
  WalkLimits walk_limits_;
};

}  // namespace corvane::library
