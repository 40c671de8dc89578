// Posting segments read back exactly what was written, in order and by hash, whatever the
// gaps: postings at the limits of their fields, crowded hashes, lone ones, many buckets.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

#include "library/posting_segment.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::library;
using corvane::testing::TempDir;

struct Posted {
  std::uint32_t hash;
  SegmentEntry entry;
};

Posted posting(std::uint32_t hash, TrackId track, std::uint32_t frame, std::uint16_t detail) {
  return Posted{hash, SegmentEntry{mixed_hash(hash), track, frame, detail}};
}

// `count` postings over `hashes` distinct hashes (few hashes: long groups, many tracks per
// hash; many: sparse buckets), with tracks and frames up to their largest values.
std::vector<Posted> random_postings(unsigned seed, std::size_t count, std::uint32_t hashes, TrackId tracks) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> hash(0, hashes - 1), track(1, tracks), frame(0, (1u << 20) - 1),
      detail(0, 0xffff);
  std::vector<Posted> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t h = (hash(random) * 2654435761u) & kHashMask;
    out.push_back(posting(h, track(random), frame(random), static_cast<std::uint16_t>(detail(random))));
  }
  return out;
}

std::vector<SegmentEntry> sorted_unique(const std::vector<Posted>& postings) {
  std::vector<SegmentEntry> entries;
  for (const Posted& p : postings) entries.push_back(p.entry);
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

TEST(PostingSegment, ReadsBackEveryPostingInOrderAndByHash) {
  struct Case {
    const char* name;
    std::vector<Posted> postings;
  };
  std::vector<Posted> limits = {
      posting(0, 1, 0, 0),
      posting(kHashMask, kMaxTrackId, (1u << 20) - 1, 0xffff),
      posting(7, 3, 100, 0x0102),
      posting(7, 3, 100, 0x0103),   // same frame, other span and bin
      posting(7, 3, 101, 0x0102),
      posting(7, kMaxTrackId, 5, 1),
      posting(7, 2, (1u << 20) - 1, 1),
  };
  const Case cases[] = {
      {"a single posting", {posting(12345, 9, 4000, 0x3344)}},
      {"fields at their limits, one crowded hash", limits},
      {"duplicates are stored once", {posting(5, 1, 1, 1), posting(5, 1, 1, 1), posting(6, 1, 1, 1)}},
      {"few hashes, many tracks each", random_postings(1, 20000, 40, 5000)},
      {"many sparse hashes over many buckets", random_postings(2, 50000, 1u << 21, 300)},
      {"one track's typical prints", random_postings(3, 3000, 1u << 21, 1)},
  };
  TempDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SegmentEntry> expected = sorted_unique(c.postings);
    fs::path file = scratch / "postings-test.seg";
    SegmentInfo info = write_segment(
        file, [&](const EntrySink& sink) { std::for_each(expected.begin(), expected.end(), sink); }, c.postings.size());
    EXPECT_EQ(info.postings, expected.size());
    EXPECT_EQ(info.bytes, fs::file_size(file));
#ifndef _WIN32  // Windows keeps files in the user's profile private; there is no mode to check
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

    PostingSegment segment(file);
    std::vector<SegmentEntry> read;
    segment.for_each([&](const SegmentEntry& entry) { read.push_back(entry); });
    EXPECT_EQ(read, expected);

    std::map<std::uint32_t, std::vector<std::uint64_t>> by_hash;
    for (const Posted& p : c.postings) by_hash[p.hash].push_back(matcher_posting(p.entry));
    for (auto& [hash, want] : by_hash) {
      std::sort(want.begin(), want.end());
      want.erase(std::unique(want.begin(), want.end()), want.end());
      std::vector<std::uint64_t> got;
      segment.lookup(hash, got);
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "hash " << hash;
    }
    for (std::uint32_t absent : {1u, 8u, 99999u, kHashMask - 1}) {
      if (by_hash.count(absent) != 0) continue;
      std::vector<std::uint64_t> got;
      segment.lookup(absent, got);
      EXPECT_TRUE(got.empty()) << "hash " << absent;
    }
  }
}

TEST(PostingSegment, RefusesFilesThatAreNotSegments) {
  TempDir scratch;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"empty", ""}, {"too short", "CZPOSTS1"}, {"other bytes", std::string(4096, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = scratch / "postings-bad.seg";
    std::ofstream(file, std::ios::binary) << c.bytes;
    EXPECT_THROW(PostingSegment{file}, std::runtime_error);
  }
  EXPECT_THROW(PostingSegment{scratch / "missing.seg"}, std::filesystem::filesystem_error);
}

// Writes `width` bytes of `value` (little end first) at `at` in the file.
void poke(const fs::path& file, std::size_t at, std::uint64_t value, std::size_t width) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(&value), static_cast<std::streamsize>(width));
}

// Header fields crafted to steer a read outside the file, or to shift by more than a word:
// each is refused when the segment is opened, before any lookup.
TEST(PostingSegment, HostileHeadersAreRefusedOnOpening) {
  TempDir scratch;
  std::vector<SegmentEntry> entries = sorted_unique(random_postings(9, 3000, 1u << 21, 30));
  const fs::path good = scratch / "postings-good.seg";
  write_segment(good, [&](const EntrySink& sink) { std::for_each(entries.begin(), entries.end(), sink); }, entries.size());
  const std::uint64_t size = fs::file_size(good);
  // The header's layout: magic 0, version 8, bucket_bits 12, postings 16, table_offset 24,
  // track_bits 32, frame_bits 33, orders 34..38.
  struct Field {
    std::size_t at;
    std::uint64_t value;
    std::size_t width;
  };
  // The widest table (2^21 + 1 offsets) with an offset that wraps round so that offset and
  // table add up to the file's size: the table would be read 16 MB before the file.
  const std::uint64_t widest_table = ((std::uint64_t{1} << 21) + 1) * 8;
  struct Case {
    const char* name;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {"table offset wrapping round", {{12, 21, 4}, {24, size - widest_table, 8}}},
      {"table offset past the end", {{24, size + 8, 8}}},
      {"table offset inside the header", {{24, 8, 8}}},
      {"bucket bits of 70", {{12, 70, 4}}},
      {"track width of 70", {{32, 70, 1}}},
      {"frame width of 255", {{33, 255, 1}}},
      {"gap order of 255", {{34, 255, 1}}},
      {"gap order of 25", {{38, 25, 1}}},
      {"more postings than bytes", {{16, std::uint64_t{1} << 60, 8}}},
      {"a bucket offset that wraps with the reader's peek", {{size - 8, ~std::uint64_t{0} - 4, 8}}},
      {"version 2", {{8, 2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = scratch / "postings-hostile.seg";
    fs::copy_file(good, file, fs::copy_options::overwrite_existing);
    for (const Field& field : c.fields) poke(file, field.at, field.value, field.width);
    EXPECT_THROW(PostingSegment{file}, DamagedSegment);
  }
  EXPECT_NO_THROW(PostingSegment{good});
}

// A segment whose buckets were overwritten (a bad disk, a stray write) is reported as
// damaged by the lookups that meet the damage; none reads outside the file.
TEST(PostingSegment, DamagedBucketsAreReportedNotReadPast) {
  TempDir scratch;
  std::vector<Posted> postings = random_postings(4, 5000, 1u << 21, 50);
  std::vector<SegmentEntry> entries = sorted_unique(postings);
  for (char fill : {'\0', '\xff', '\x5a'}) {
    SCOPED_TRACE(static_cast<int>(fill));
    fs::path file = scratch / "postings-damaged.seg";
    write_segment(file, [&](const EntrySink& sink) { std::for_each(entries.begin(), entries.end(), sink); },
                  entries.size());
    {
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(200);
      std::string damage(static_cast<std::size_t>(fs::file_size(file) / 2), fill);
      out.write(damage.data(), static_cast<std::streamsize>(damage.size()));
    }
    std::size_t damaged = 0;
    try {
      PostingSegment segment(file);
      for (const Posted& p : postings) {
        std::vector<std::uint64_t> got;
        try {
          segment.lookup(p.hash, got);
        } catch (const std::runtime_error&) {
          ++damaged;
        }
      }
    } catch (const std::runtime_error&) {
      damaged = postings.size();  // the offset table itself was hit
    }
    EXPECT_GT(damaged, 0u);
  }
}

}  // namespace
