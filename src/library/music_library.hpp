// The DJ's own music, indexed for offline recognition: folders in, tracks out.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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
};

using ProgressFn = std::function<void(const IndexProgress&)>;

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
  // Stops early, with whole tracks stored, when `stop` becomes true.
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

  IndexStore& store() { return store_; }
  const IndexStore& store() const { return store_; }

 private:
  IndexStore store_;
};

}  // namespace corvane::library
