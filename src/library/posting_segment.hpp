// Immutable files of fingerprint postings, sorted and bit-packed: about five bytes a
// posting where a B-tree of fixed-size postings needed twenty to thirty.
//
// Postings are sorted by (mixed hash, track, frame) and cut into buckets by the mixed
// hash's top bits, about kPostingsPerBucket each; a table of byte offsets finds a bucket.
// Inside a bucket, the postings of one hash form a group: the hash as a gap from the
// previous group's, the group's size, then per posting the track as a gap, the frame as a
// gap within the same track, and the span and frequency bin as they are. Gaps are written
// as Exp-Golomb codes whose order the writer picks per file to suit its gap sizes.
//
// Segments are written once and never changed: new postings go to new segments, and
// segments are merged (dropping removed tracks) into bigger ones by the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "library/matcher.hpp"

namespace corvane::library {

inline constexpr int kHashBits = 21;
inline constexpr std::uint32_t kHashMask = (1u << kHashBits) - 1;

// One posting, ordered the way a segment stores it.
struct SegmentEntry {
  std::uint32_t key = 0;     // the print's hash, mixed so that its top bits spread evenly
  std::uint32_t track = 0;
  std::uint32_t frame = 0;
  std::uint16_t detail = 0;  // span in quarter frames << 8 | bin in half bins

  auto operator<=>(const SegmentEntry&) const = default;
};

// A bijection on hashes that spreads their top bits over the buckets.
std::uint32_t mixed_hash(std::uint32_t hash);
SegmentEntry segment_entry(TrackId track, const Print& print);
// The packed posting the matcher reads (track, frame, span, bin).
std::uint64_t matcher_posting(const SegmentEntry& entry);

// Calls `sink` for every entry in order; may be called more than once (the writer reads
// its input twice: once to choose its codes, once to write).
using EntrySink = std::function<void(const SegmentEntry&)>;
using EntrySource = std::function<void(const EntrySink& sink)>;

struct SegmentInfo {
  std::uint64_t postings = 0;
  std::uint64_t bytes = 0;
};

// Writes the sorted, duplicate-free entries `source` yields (at most `most` of them) to
// `path` (mode 0600), flushed to disk. Throws std::runtime_error.
SegmentInfo write_segment(const std::filesystem::path& path, const EntrySource& source, std::uint64_t most);

// A segment file that is not what the writer wrote: its header does not fit its size, or a
// bucket's codes run past the bucket.
class DamagedSegment : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PostingSegment;

// Walks a segment's entries one at a time, a bucket in memory.
class SegmentCursor {
 public:
  explicit SegmentCursor(const PostingSegment& segment);
  bool done() const { return at_ >= bucket_.size(); }
  const SegmentEntry& entry() const { return bucket_[at_]; }
  void next();

 private:
  void fill();
  const PostingSegment& segment_;
  std::uint64_t next_bucket_ = 0;
  std::vector<SegmentEntry> bucket_;
  std::size_t at_ = 0;
};

class PostingSegment {
 public:
  // Maps the file read-only and checks every header field and bucket offset against the
  // file's size, so no reading strays outside it. Throws DamagedSegment,
  // std::runtime_error when it cannot be mapped, std::filesystem::filesystem_error with
  // no_such_file_or_directory when it is gone.
  explicit PostingSegment(const std::filesystem::path& path);
  ~PostingSegment();
  PostingSegment(const PostingSegment&) = delete;
  PostingSegment& operator=(const PostingSegment&) = delete;

  // Appends the matcher postings stored under the (unmixed) hash. Throws DamagedSegment
  // (as do the readers below) for a bucket whose codes are broken.
  void lookup(std::uint32_t hash, std::vector<std::uint64_t>& out) const;
  // About how many postings the hash's bucket holds, from its size alone (nothing is
  // decoded): an upper bound, near enough, of the hash's own postings, as a bucket holds
  // few other postings beside a common hash's.
  std::uint64_t bucket_postings(std::uint32_t hash) const;
  // Every entry in order.
  void for_each(const EntrySink& sink) const;
  std::uint64_t buckets() const;
  // Appends one bucket's entries (in order).
  void read_bucket(std::uint64_t bucket, std::vector<SegmentEntry>& out) const;
  std::uint64_t postings() const;
  std::uint64_t bytes() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  bool header_fits() const;
  [[noreturn]] void damaged() const;
  std::filesystem::path path_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace corvane::library
