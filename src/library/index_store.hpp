// The library's store: LMDB for track records, the folders the DJ added, the files that
// could not be read and the list of posting segments; the fingerprint postings themselves
// in immutable, bit-packed segment files beside it (posting_segment.hpp), written once per
// batch of tracks and merged in the background of indexing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/audio_file.hpp"
#include "library/matcher.hpp"

namespace corvane::library {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds since the epoch
  bool operator==(const FileStamp&) const = default;
};

struct TrackRecord {
  TrackId id = 0;
  std::string path;
  TrackTags tags;
  FileStamp stamp;
  double seconds = 0;
  std::uint64_t prints = 0;
};

struct SkippedFile {
  std::string path;
  std::string reason;
  FileStamp stamp;
};

struct StoreTotals {
  std::uint64_t tracks = 0;
  double seconds = 0;
  std::uint64_t postings = 0;       // of tracks still in the library
  std::uint64_t stale_postings = 0; // of removed or replaced tracks, not yet compacted
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;          // size of the store on disk
  std::uint64_t segments = 0;       // posting files
  std::uint64_t damaged_segments = 0;  // posting files found damaged and skipped
};

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IndexStore {
 public:
  // Opens (creating) the store in `folder`. Throws StoreError.
  explicit IndexStore(const std::filesystem::path& folder);
  // Stores the queued batch.
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // Queues one file's prints and record for the next batch, which is stored as one segment
  // and one transaction (when it is big or old enough, or on flush()): a crash loses at most
  // the batch, never part of a track, and those files are indexed again on the next scan.
  // Replaces the path's earlier track, if any. Returns the new track's id.
  TrackId add_track(TrackRecord record, std::vector<Print> prints);
  // Stores the queued batch, then merges segments as needed (a merge that `stop` ends
  // leaves the segments as they were).
  void flush(const std::atomic<bool>* stop = nullptr);
  // Merges segments of like size, and all of them when removed tracks' postings have
  // piled up. Damaged segments are left out of merges and lookups.
  void compact(const std::atomic<bool>* stop = nullptr);
  void add_skipped(const SkippedFile& file);
  // Takes the path's track (or skip entry) out of the library.
  void remove_path(const std::string& path);

  void add_folder(const std::string& folder);
  void remove_folder(const std::string& folder);
  std::vector<std::string> folders() const;

  std::optional<TrackRecord> track(TrackId id) const;
  std::optional<TrackRecord> track_at(const std::string& path) const;
  std::optional<SkippedFile> skipped_at(const std::string& path) const;
  // Paths of tracks and skipped files under a folder (path prefix "folder/").
  std::vector<std::string> paths_under(const std::string& folder) const;
  // The files that could not be read, at most `most` of them.
  std::vector<SkippedFile> skipped(std::size_t most = SIZE_MAX) const;
  StoreTotals totals() const;

  // Best match of the query in one read transaction; `only`, when given, narrows the
  // candidates further (one track's presence in a stretch of audio).
  std::optional<Match> match(const std::vector<Print>& query, const MatchSettings& settings = {},
                             const TrackFilter& only = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::library
