// Segment files: header, buckets of bit-packed postings, then the bucket offset table.
#include "library/posting_segment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace corvane::library {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'C', 'Z', 'P', 'O', 'S', 'T', 'S', '1'};
// header_fits refuses a file with any other value here, so a change of layout needs a new number,
// or old files would be decoded by the wrong rules.
constexpr std::uint32_t kVersion = 1;
// Enough per bucket that the offset table costs little, few enough that a lookup decodes
// little beyond the hash it wants.
constexpr double kPostingsPerBucket = 64;
constexpr int kDetailBits = 16;
// Bounds both the search in best_order and what header_fits accepts. With at most 28 leading
// zeros, the rest of a code is then at most 28 + 24 + 1 = 53 bits wide, which keeps the shifts in
// BitReader::gap below 64.
constexpr int kLongestOrder = 24;

// The gaps coded with Exp-Golomb codes, each with its own order.
enum Gap { kGroups, kKeyGap, kGroupSize, kTrackGap, kFrameGap, kGapKinds };
// These values index the array fixed_widths returns, so both must keep the same order.
enum Fixed { kTrack, kFrame, kDetail };

// Reports whatever errno holds when it is called. The exception derives from std::runtime_error,
// so callers can catch it as that.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Walks one bucket's entries in the order they are coded; `out` writes or counts.
template <class Out>
void code_bucket(const std::vector<SegmentEntry>& bucket, std::uint32_t rem_mask, Out& out) {
  // The bucket must be sorted and not empty: the count is stored less one, so zero groups cannot
  // be expressed. Empty buckets are never coded; the table shows them as two equal offsets.
  std::size_t groups = 0;
  for (std::size_t i = 0; i < bucket.size(); ++i) groups += i == 0 || bucket[i].key != bucket[i - 1].key;
  out.gap(kGroups, groups - 1);
  std::uint32_t previous_rem = 0;
  for (std::size_t start = 0; start < bucket.size();) {
    std::size_t end = start + 1;
    while (end < bucket.size() && bucket[end].key == bucket[start].key) ++end;
    std::uint32_t rem = bucket[start].key & rem_mask;
    // Keys of successive groups differ and climb, so the gap is at least 1 and is stored less one.
    // Remainders 5 and 9 give 5, then 9 - 5 - 1 = 3; decode_bucket gets back 5 + 1 + 3 = 9.
    out.gap(kKeyGap, start == 0 ? rem : rem - previous_rem - 1);
    previous_rem = rem;
    out.gap(kGroupSize, end - start - 1);
    for (std::size_t i = start; i < end; ++i) {
      const SegmentEntry& entry = bucket[i];
      if (i == start) {
        out.fixed(kTrack, entry.track);
        out.fixed(kFrame, entry.frame);
      } else {
        // A gap of zero means the same track, and only then is the frame a gap too, since frames
        // start afresh with a new track. Track and frame pairs (7, 100), (7, 130), (9, 40) become
        // 7 and 100 in full, gaps 0 and 30, then gap 2 and 40 in full.
        std::uint32_t track_gap = entry.track - bucket[i - 1].track;
        out.gap(kTrackGap, track_gap);
        if (track_gap == 0) {
          out.gap(kFrameGap, entry.frame - bucket[i - 1].frame);
        } else {
          out.fixed(kFrame, entry.frame);
        }
      }
      out.fixed(kDetail, entry.detail);
    }
    start = end;
  }
}

// The code is width - order - 1 zeros followed by the width bits of value + 2^order. Value 5 with
// order 1 gives 7, which is 3 bits wide, so 1 zero and 111: 4 bits.
int order_bits(std::uint64_t value, int order) {  // length of value's Exp-Golomb code
  int width = std::bit_width(value + (std::uint64_t{1} << order));
  return 2 * width - order - 1;
}

// First pass: how big each gap tends to be, and the widest track and frame.
struct GapCensus {
  // Counts gaps by bit width instead of keeping them, so the first pass needs the same small
  // memory however many postings there are.
  std::array<std::array<std::uint64_t, 40>, kGapKinds> widths{};
  std::uint32_t widest_track = 0, widest_frame = 0;
  void gap(Gap kind, std::uint64_t value) { ++widths[kind][std::bit_width(value)]; }
  void fixed(Fixed kind, std::uint32_t value) {
    if (kind == kTrack) widest_track = std::max(widest_track, value);
    if (kind == kFrame) widest_frame = std::max(widest_frame, value);
  }
  // The order that makes this kind's codes shortest, from a typical value of each width.
  int best_order(Gap kind) const {
    int best = 0;
    double best_bits = HUGE_VAL;
    for (int order = 0; order <= kLongestOrder; ++order) {
      double bits = 0;
      for (int width = 0; width < 40; ++width) {
        // Three quarters of 2^width lies inside the range of that width: width 3 covers 4 to 7 and
        // is judged by 6. Width 0 holds only the value 0.
        std::uint64_t typical = width == 0 ? 0 : (std::uint64_t{3} << width) / 4;
        bits += static_cast<double>(widths[kind][width]) * order_bits(typical, order);
      }
      // The strict comparison gives ties to the lower order, and a kind that never occurred, with
      // zero bits everywhere, gets order 0.
      if (bits < best_bits) best_bits = bits, best = order;
    }
    return best;
  }
};

// Written and mapped back as raw bytes, so the order and size of the fields are the file format,
// in the machine's own byte order. The fields add up to 48 bytes, a multiple of 8, so there are no
// gaps between them.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t bucket_bits;
  std::uint64_t postings;
  std::uint64_t table_offset;  // (2^bucket_bits + 1) byte offsets of the buckets
  std::uint8_t track_bits, frame_bits;
  // Sized by kGapKinds: another kind of gap moves the bytes after it and so changes the format.
  std::uint8_t orders[kGapKinds];
  std::uint8_t unused[9];
};

const Header& header_of(const std::uint8_t* data) { return *reinterpret_cast<const Header*>(data); }

std::array<int, 3> fixed_widths(const Header& header) {
  return {header.track_bits, header.frame_bits, kDetailBits};
}

// Bits out, most significant first, into a growing byte buffer.
class BitWriter {
 public:
  explicit BitWriter(const Header& header) : header_(header), widths_(fixed_widths(header)) {}
  // Must agree bit for bit with BitReader::gap and with order_bits, which predicts the length of
  // what is put here.
  void gap(Gap kind, std::uint64_t value) {
    int order = header_.orders[kind];
    std::uint64_t shifted = value + (std::uint64_t{1} << order);
    int width = std::bit_width(shifted);
    put(0, width - order - 1);
    put(shifted, width);
  }
  void fixed(Fixed kind, std::uint32_t value) { put(value, widths_[kind]); }
  // Pads to a whole byte and hands over the bytes.
  std::vector<std::uint8_t>& finish() {
    // The leftover bits go to the top of the last byte with zeros below, because the reader takes
    // bits from the top.
    if (pending_bits_ > 0) bytes_.push_back(static_cast<std::uint8_t>(pending_ << (8 - pending_bits_)));
    pending_ = 0, pending_bits_ = 0;
    return bytes_;
  }

 private:
  void put(std::uint64_t value, int bits) {
    while (bits > 0) {
      // Fewer than 8 bits are pending between rounds, so adding at most 32 never pushes an
      // unwritten bit out of the 64-bit word. Bits already written may linger above; the cast to a
      // byte drops them.
      int now = std::min(bits, 32);
      bits -= now;
      pending_ = pending_ << now | ((value >> bits) & ((std::uint64_t{1} << now) - 1));
      pending_bits_ += now;
      while (pending_bits_ >= 8) {
        pending_bits_ -= 8;
        bytes_.push_back(static_cast<std::uint8_t>(pending_ >> pending_bits_));
      }
    }
  }
  // Kept by reference: the orders must be final before the first gap is written, and the header
  // must outlive the writer.
  const Header& header_;
  std::array<int, 3> widths_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t pending_ = 0;
  int pending_bits_ = 0;
};

// Reads what BitWriter wrote, within one bucket's bytes; eight more bytes always follow a
// bucket (the next ones, or the padding before the table), so a peek stays in the file.
class BitReader {
 public:
  BitReader(const Header& header, const std::uint8_t* bytes, std::uint64_t size)
      : header_(header), widths_(fixed_widths(header)), bytes_(bytes), limit_(size * 8) {}
  std::uint64_t gap(Gap kind) {
    int order = header_.orders[kind];
    std::uint64_t window = peek();
    int zeros = std::countl_zero(window);
    // A peek is sure of 57 bits, as up to 7 of its 64 belong to values already read. With order 0,
    // 28 zeros and the 29 bits after them use exactly those 57.
    if (zeros > 28) throw DamagedSegment("Damaged postings file");
    int width = zeros + order + 1;
    // Shifts the zeros out at the top, then brings the next width bits down. For 0111 with order 1
    // there is one zero, the width is 3, and 7 - 2 gives back 5.
    std::uint64_t shifted = (window << zeros) >> (64 - width);
    advance(zeros + width);
    return shifted - (std::uint64_t{1} << order);
  }
  std::uint32_t fixed(Fixed kind) {
    int bits = widths_[kind];
    // A width of 0 means every value in the file was 0 and no bits were stored; without this
    // return the shift below would be by 64, which is undefined.
    if (bits == 0) return 0;
    std::uint64_t value = peek() >> (64 - bits);
    advance(bits);
    return static_cast<std::uint32_t>(value);
  }

 private:
  void advance(int bits) {
    position_ += static_cast<std::uint64_t>(bits);
    // Checked after each step, so the position never passes the bucket's end before another peek.
    // It also ends the loops of decode_bucket when a broken count is huge, since each posting uses
    // up at least its 16 detail bits.
    if (position_ > limit_) throw DamagedSegment("Damaged postings file");
  }
  std::uint64_t peek() const {
    std::uint64_t word;
    std::memcpy(&word, bytes_ + (position_ >> 3), sizeof word);
    // The first byte in the file holds the first bits, so it has to become the top byte of the
    // word.
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word << (position_ & 7);
  }
  const Header& header_;
  std::array<int, 3> widths_;
  const std::uint8_t* bytes_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
};

// Decodes one bucket of `size` bytes; `visit(key_rem, entry_without_key)` returns false to
// stop early. Throws std::runtime_error on codes that run past the bucket.
template <class Visit>
void decode_bucket(const Header& header, const std::uint8_t* bytes, std::uint64_t size, Visit&& visit) {
  BitReader in(header, bytes, size);
  std::uint64_t groups = in.gap(kGroups) + 1;
  std::uint32_t rem = 0;
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::uint64_t gap = in.gap(kKeyGap);
    rem = g == 0 ? static_cast<std::uint32_t>(gap) : rem + 1 + static_cast<std::uint32_t>(gap);
    std::uint64_t group_size = in.gap(kGroupSize) + 1;
    // Lives across the whole group because each posting's track and frame build on the one before.
    // Its key stays 0; the visitor gets the remainder separately.
    SegmentEntry entry;
    for (std::uint64_t i = 0; i < group_size; ++i) {
      if (i == 0) {
        entry.track = in.fixed(kTrack);
        entry.frame = in.fixed(kFrame);
      } else {
        auto track_gap = static_cast<std::uint32_t>(in.gap(kTrackGap));
        entry.track += track_gap;
        entry.frame = track_gap == 0 ? entry.frame + static_cast<std::uint32_t>(in.gap(kFrameGap)) : in.fixed(kFrame);
      }
      entry.detail = static_cast<std::uint16_t>(in.fixed(kDetail));
      if (!visit(rem, entry)) return;
    }
  }
}

// Rounds to the nearest power of two: 1,000,000 postings / 64 = 15,625, whose log2 is about 13.9,
// so 14 bits and 16,384 buckets of about 61 each. The early return also keeps 0 away from the
// logarithm.
int bucket_bits_for(std::uint64_t postings) {
  if (postings <= kPostingsPerBucket) return 0;
  return std::clamp(static_cast<int>(std::lround(std::log2(static_cast<double>(postings) / kPostingsPerBucket))), 0,
                    kHashBits);
}

// Collects writes into blocks of about a megabyte. Nothing is sure to be on disk until finish
// returns; the destructor only closes the file and drops what is still buffered.
class FileOut {
 public:
  explicit FileOut(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("Cannot create", path);
  }
  ~FileOut() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;
  void write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    // Counts buffered bytes as well, so written() is the file offset of the next byte and can go
    // straight into the bucket table.
    written_ += size;
    if (buffer_.size() >= (std::size_t{1} << 20)) drain();
  }
  std::uint64_t written() const { return written_; }
  void finish(const Header& header) {
    drain();
    // Writes over the placeholder at the start of the file, now that every field is known; pwrite
    // leaves written() and the append position alone.
    if (::pwrite(fd_, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) fail("Cannot write", path_);
    if (::fsync(fd_) != 0) fail("Cannot flush", path_);
  }

 private:
  void drain() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      // A write may take only part of the buffer, so the loop goes on from where it stopped.
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("Cannot write", path_);
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  fs::path path_;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::uint32_t mixed_hash(std::uint32_t hash) {
  // The fold below changes only the low 10 bits, from top bits it leaves as they are, so it can be
  // undone and different hashes keep different keys. Hash 1 gives 192693, and 192693 ^ 94 =
  // 192747.
  std::uint32_t mixed = (hash * 0x2f0b5u) & kHashMask;  // odd factor: a bijection modulo 2^21
  return mixed ^ (mixed >> 11);
}

SegmentEntry segment_entry(TrackId track, const Print& print) {
  // Frame and detail are cut out of the packed posting, bits 16 to 35 and 0 to 15, so that
  // matcher_posting can put them back in the same places.
  std::uint64_t packed = pack_posting(track, print);
  return SegmentEntry{mixed_hash(print.hash & kHashMask), track, static_cast<std::uint32_t>(packed >> 16 & 0xfffff),
                      static_cast<std::uint16_t>(packed & 0xffff)};
}

std::uint64_t matcher_posting(const SegmentEntry& entry) {
  return static_cast<std::uint64_t>(entry.track & kMaxTrackId) << 36 | static_cast<std::uint64_t>(entry.frame) << 16 |
         entry.detail;
}

SegmentInfo write_segment(const fs::path& path, const EntrySource& source, std::uint64_t most) {
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kVersion;
  // Sized from the caller's upper bound, because the cut into buckets must be fixed before the
  // first pass has counted anything.
  header.bucket_bits = static_cast<std::uint32_t>(bucket_bits_for(most));
  const int rem_bits = kHashBits - static_cast<int>(header.bucket_bits);
  const std::uint32_t rem_mask = (1u << rem_bits) - 1;

  // Both passes cut the same stream into the same buckets.
  auto by_bucket = [&](auto&& on_bucket) {
    std::vector<SegmentEntry> bucket;
    source([&](const SegmentEntry& entry) {
      // Compares only the top bits, so the source must yield sorted entries: a bucket that came up
      // twice would be coded in two pieces.
      if (!bucket.empty() && (entry.key >> rem_bits) != (bucket.front().key >> rem_bits)) {
        on_bucket(bucket);
        bucket.clear();
      }
      bucket.push_back(entry);
    });
    if (!bucket.empty()) on_bucket(bucket);
  };

  // The second pass must see the same entries as this one. Widths and orders are settled here, and
  // BitWriter would cut off the top bits of a value wider than the widest counted.
  GapCensus census;
  by_bucket([&](const std::vector<SegmentEntry>& bucket) {
    code_bucket(bucket, rem_mask, census);
    header.postings += bucket.size();
  });
  header.track_bits = static_cast<std::uint8_t>(std::bit_width(census.widest_track));
  header.frame_bits = static_cast<std::uint8_t>(std::bit_width(census.widest_frame));
  for (int kind = 0; kind < kGapKinds; ++kind) header.orders[kind] = static_cast<std::uint8_t>(census.best_order(Gap(kind)));

  FileOut out(path);
  // Holds the place of the final header. Its table offset is still 0, which header_fits refuses,
  // so a file left half written does not open.
  out.write(&header, sizeof header);
  std::vector<std::uint64_t> table((std::size_t{1} << header.bucket_bits) + 1, 0);
  std::size_t next_bucket = 0;
  by_bucket([&](const std::vector<SegmentEntry>& bucket) {
    // Buckets skipped since the last one get the same offset as this one and so have length zero.
    // If bucket 0 takes bytes 48 to 148 and bucket 3 comes next, entries 1, 2 and 3 all say 148.
    std::size_t index = bucket.front().key >> rem_bits;
    while (next_bucket <= index) table[next_bucket++] = out.written();
    // A new writer for each bucket makes it start on a whole byte, so that a byte offset is enough
    // to find it.
    BitWriter bits(header);
    code_bucket(bucket, rem_mask, bits);
    auto& bytes = bits.finish();
    out.write(bytes.data(), bytes.size());
  });
  while (next_bucket < table.size()) table[next_bucket++] = out.written();
  const std::uint8_t padding[8] = {};
  out.write(padding, sizeof padding);
  header.table_offset = out.written();
  out.write(table.data(), table.size() * sizeof(std::uint64_t));
  out.finish(header);
  return SegmentInfo{header.postings, out.written()};
}

PostingSegment::PostingSegment(const fs::path& path) : path_(path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw fs::filesystem_error("Cannot open postings", path, std::error_code(errno, std::generic_category()));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    fail("Cannot read", path);
  }
  size_ = static_cast<std::size_t>(info.st_size);
  // Comes before mapping, as an empty file cannot be mapped and header_fits reads a whole header.
  if (size_ < sizeof(Header)) {
    ::close(fd);
    damaged();
  }
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) throw std::runtime_error("Cannot map postings " + path.string());
  data_ = static_cast<const std::uint8_t*>(mapped);
  ::madvise(mapped, size_, MADV_RANDOM);
  // The destructor does not run when a constructor throws, so the mapping has to be released here.
  if (!header_fits()) {
    ::munmap(mapped, size_);
    damaged();
  }
}

// Every field within what the writer writes, every sum checked against the file's size
// before it is formed, so no field can steer a read outside the mapping.
bool PostingSegment::header_fits() const {
  const Header& h = header_of(data_);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion) return false;
  if (h.bucket_bits > static_cast<std::uint32_t>(kHashBits) || h.track_bits > 32 || h.frame_bits > 32) return false;
  if (std::any_of(std::begin(h.orders), std::end(h.orders), [](std::uint8_t order) { return order > kLongestOrder; })) {
    return false;
  }
  const std::uint64_t table_bytes = ((std::uint64_t{1} << h.bucket_bits) + 1) * sizeof(std::uint64_t);
  // With the table's size known from bucket_bits, the file must end exactly where the table does;
  // a file cut short or with bytes added fails here.
  if (h.table_offset < sizeof(Header) + 8 || h.table_offset > size_ || size_ - h.table_offset != table_bytes) return false;
  // Every posting holds at least its 16 detail bits.
  if (h.postings > (h.table_offset - sizeof(Header)) / 2) return false;
  // Bucket offsets climb within the data, eight bytes short of the table (a reader's peek).
  for (std::uint64_t b = 0, previous = sizeof(Header); b <= (std::uint64_t{1} << h.bucket_bits); ++b) {
    std::uint64_t offset;
    std::memcpy(&offset, data_ + h.table_offset + b * sizeof offset, sizeof offset);
    if (offset < previous || offset > h.table_offset - 8) return false;
    previous = offset;
  }
  return true;
}

void PostingSegment::damaged() const { throw DamagedSegment("Damaged postings file " + path_.string()); }

PostingSegment::~PostingSegment() { ::munmap(const_cast<std::uint8_t*>(data_), size_); }

std::uint64_t PostingSegment::postings() const { return header_of(data_).postings; }

void PostingSegment::lookup(std::uint32_t hash, std::vector<std::uint64_t>& out) const {
  const Header& h = header_of(data_);
  const int rem_bits = kHashBits - static_cast<int>(h.bucket_bits);
  const std::uint32_t key = mixed_hash(hash & kHashMask), wanted = key & ((1u << rem_bits) - 1);
  std::uint64_t range[2];
  // Reads the bucket's start and the next one's start, which is its end; the extra last entry
  // serves the last bucket. The table follows packed bytes and may be unaligned, hence memcpy.
  std::memcpy(range, data_ + h.table_offset + (key >> rem_bits) * sizeof(std::uint64_t), sizeof range);
  if (range[0] == range[1]) return;
  const std::size_t before = out.size();
  try {
    decode_bucket(h, data_ + range[0], range[1] - range[0], [&](std::uint32_t rem, const SegmentEntry& entry) {
      if (rem == wanted) out.push_back(matcher_posting(entry));
      // Remainders climb, so the first posting past the wanted one ends the decoding.
      return rem <= wanted;
    });
  } catch (const DamagedSegment&) {
    out.resize(before);  // nothing from a broken bucket
    damaged();
  }
}

std::uint64_t PostingSegment::bucket_postings(std::uint32_t hash) const {
  const Header& h = header_of(data_);
  const int rem_bits = kHashBits - static_cast<int>(h.bucket_bits);
  std::uint64_t range[2];
  std::memcpy(range, data_ + h.table_offset + (mixed_hash(hash & kHashMask) >> rem_bits) * sizeof(std::uint64_t),
              sizeof range);
  const std::uint64_t data_bytes = h.table_offset - sizeof(Header);
  // The bucket's share of the data bytes, applied to all postings: 300 bytes of 60,000 in a file
  // of 12,000 postings gives 60.
  return (range[1] - range[0]) * h.postings / std::max<std::uint64_t>(data_bytes, 1);
}

std::uint64_t PostingSegment::buckets() const { return std::uint64_t{1} << header_of(data_).bucket_bits; }

// The bucket must be below buckets(), as the number is not checked here. Entries decoded before
// damage is found stay in `out`.
void PostingSegment::read_bucket(std::uint64_t bucket, std::vector<SegmentEntry>& out) const {
  const Header& h = header_of(data_);
  const int rem_bits = kHashBits - static_cast<int>(h.bucket_bits);
  std::uint64_t range[2];
  std::memcpy(range, data_ + h.table_offset + bucket * sizeof(std::uint64_t), sizeof range);
  if (range[0] == range[1]) return;
  try {
    decode_bucket(h, data_ + range[0], range[1] - range[0], [&](std::uint32_t rem, SegmentEntry entry) {
      // Puts the bucket number back above the remainder: with 7 remainder bits, bucket 3 and
      // remainder 5 give 3 * 128 + 5 = 389.
      entry.key = static_cast<std::uint32_t>(bucket << rem_bits) | rem;
      out.push_back(entry);
      return true;
    });
  } catch (const DamagedSegment&) {
    damaged();
  }
}

void PostingSegment::for_each(const EntrySink& sink) const {
  for (SegmentCursor cursor(*this); !cursor.done(); cursor.next()) sink(cursor.entry());
}

// Loads the first bucket at once, so done() and entry() can be used before any next(). The segment
// must outlive the cursor.
SegmentCursor::SegmentCursor(const PostingSegment& segment) : segment_(segment) { fill(); }

void SegmentCursor::next() {
  if (++at_ >= bucket_.size()) fill();
}

// Passes over empty buckets. After the last one bucket_ stays empty with at_ at 0, which is what
// done() reports as the end.
void SegmentCursor::fill() {
  bucket_.clear();
  at_ = 0;
  while (bucket_.empty() && next_bucket_ < segment_.buckets()) segment_.read_bucket(next_bucket_++, bucket_);
}

}  // namespace corvane::library
