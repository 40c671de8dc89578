// The store's posting segments over a library's life: many small batches stay a few
// segments, every track stays findable, removed tracks' postings are compacted away and
// files a crashed writer left are cleared; hashes common to much of the library are
// skipped unread.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <random>
#include <set>

#include "library/index_store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::library;
using corvane::testing::TempDir;

// A synthetic track's prints: ~60 a second over `seconds`, random hashes and bins.
std::vector<Print> track_prints(unsigned seed, double seconds) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> hash(0, (1u << 21) - 1);
  std::uniform_real_distribution<float> span(8, 60), bin(0, 110);
  std::vector<Print> prints;
  for (float frame = 0; frame < seconds * kFramesPerSecond; frame += 1.05f) {
    prints.push_back(Print{hash(random), frame, std::round(span(random) * 4) / 4, std::round(bin(random) * 2) / 2});
  }
  return prints;
}

// What a query of the track from `from` for 10 s would print.
std::vector<Print> excerpt(const std::vector<Print>& prints, float from) {
  std::vector<Print> out;
  for (Print print : prints) {
    if (print.frame < from || print.frame >= from + 10 * kFramesPerSecond) continue;
    print.frame -= from;
    out.push_back(print);
  }
  return out;
}

TrackRecord record(int number) {
  TrackRecord record;
  record.path = "/music/track-" + std::to_string(number) + ".flac";
  record.tags.title = "Track " + std::to_string(number);
  record.seconds = 120;
  return record;
}

std::size_t segment_files(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& item : fs::directory_iterator(folder)) count += item.path().filename().string().starts_with("postings-");
  return count;
}

TEST(IndexStore, ManySmallBatchesStayFewSegmentsAndEveryTrackIsFound) {
  TempDir scratch;
  IndexStore store(scratch / "store");
  constexpr int kTracks = 40;
  std::vector<std::vector<Print>> prints;
  for (int i = 0; i < kTracks; ++i) {
    prints.push_back(track_prints(100 + i, 120));
    store.add_track(record(i), prints.back());
    if (i == 0) {
      EXPECT_EQ(store.totals().tracks, 0u) << "a batch shows only once stored";
    }
    store.flush();
  }
  StoreTotals totals = store.totals();
  EXPECT_EQ(totals.tracks, static_cast<std::uint64_t>(kTracks));
  EXPECT_LE(totals.segments, 6u);  // at most three of each size class
  EXPECT_EQ(segment_files(scratch / "store"), totals.segments);
  for (int i = 0; i < kTracks; i += 7) {
    SCOPED_TRACE(i);
    auto match = store.match(excerpt(prints[i], 1000));
    ASSERT_TRUE(match);
    EXPECT_EQ(store.track(match->track)->path, record(i).path);
    EXPECT_NEAR(match->offset_seconds, 1000 / kFramesPerSecond, 0.1);
  }
}

TEST(IndexStore, RemovedTracksAreCompactedAwayAndReplacedOnesAnswerAsTheNew) {
  TempDir scratch;
  IndexStore store(scratch / "store");
  std::vector<std::vector<Print>> prints;
  for (int i = 0; i < 8; ++i) {
    prints.push_back(track_prints(200 + i, 120));
    store.add_track(record(i), prints.back());
    store.flush();
  }
  const StoreTotals before = store.totals();
  for (int i = 0; i < 4; ++i) store.remove_path(record(i).path);
  std::vector<Print> replacement = track_prints(999, 120);
  store.add_track(record(7), replacement);  // the file at track 7's path changed
  store.flush();
  store.compact();

  StoreTotals after = store.totals();
  EXPECT_EQ(after.tracks, 4u);
  EXPECT_EQ(after.stale_postings, 0u);
  EXPECT_EQ(after.segments, 1u);
  EXPECT_LT(after.bytes, before.bytes * 3 / 4);
  EXPECT_FALSE(store.match(excerpt(prints[0], 500)));
  EXPECT_FALSE(store.match(excerpt(prints[7], 500)));
  auto kept = store.match(excerpt(prints[5], 500));
  ASSERT_TRUE(kept);
  EXPECT_EQ(store.track(kept->track)->path, record(5).path);
  auto changed = store.match(excerpt(replacement, 500));
  ASSERT_TRUE(changed);
  EXPECT_EQ(store.track(changed->track)->path, record(7).path);

  for (int i = 4; i < 8; ++i) store.remove_path(record(i).path);
  store.compact();
  EXPECT_EQ(store.totals().postings, 0u);
  EXPECT_EQ(segment_files(scratch / "store"), 0u) << "an empty library keeps no postings";
}

TEST(IndexStore, FilesAnInterruptedWriterLeftAreCleared) {
  TempDir scratch;
  fs::path folder = scratch / "store";
  {
    IndexStore store(folder);
    store.add_track(record(1), track_prints(1, 60));
  }  // stored when the store closes
  for (const char* name : {"postings-00000000000000ff.seg", "postings-0000000000000100.seg.tmp"}) {
    std::ofstream(folder / name) << "half written";
  }
  IndexStore store(folder);
  EXPECT_EQ(store.totals().tracks, 1u);
  store.add_track(record(2), track_prints(2, 60));
  store.flush();
  EXPECT_FALSE(fs::exists(folder / "postings-00000000000000ff.seg"));
  EXPECT_FALSE(fs::exists(folder / "postings-0000000000000100.seg.tmp"));
  EXPECT_EQ(segment_files(folder), store.totals().segments);
  EXPECT_EQ(store.totals().tracks, 2u);
}

// A damaged postings file (a bad disk, a stray write) is skipped and reported: the tracks in
// the other files are still found, and merging leaves the damaged one alone.
TEST(IndexStore, DamagedSegmentIsSkippedAndTheRestOfTheLibraryAnswers) {
  TempDir scratch;
  fs::path folder = scratch / "store";
  std::vector<Print> kept = track_prints(21, 90), lost = track_prints(22, 90);
  fs::path damaged;
  {
    IndexStore store(folder);
    store.add_track(record(1), kept);
    store.flush();
    std::set<fs::path> before;
    for (const auto& item : fs::directory_iterator(folder)) before.insert(item.path());
    store.add_track(record(2), lost);
    store.flush();
    for (const auto& item : fs::directory_iterator(folder)) {
      if (!before.count(item.path()) && item.path().filename().string().starts_with("postings-")) damaged = item.path();
    }
  }
  ASSERT_FALSE(damaged.empty());
  // The bucket table's offset (at 24) past the end, then inside the header.
  for (std::uint64_t hostile : {std::uint64_t{1} << 40, std::uint64_t{5}}) {
    SCOPED_TRACE(hostile);
    {
      std::FILE* out = std::fopen(damaged.c_str(), "r+b");
      std::fseek(out, 24, SEEK_SET);
      std::fwrite(&hostile, 8, 1, out);
      std::fclose(out);
    }
    IndexStore reopened(folder);
    auto match = reopened.match(excerpt(kept, 500));
    ASSERT_TRUE(match);
    EXPECT_EQ(reopened.track(match->track)->path, record(1).path);
    EXPECT_FALSE(reopened.match(excerpt(lost, 500)));
    EXPECT_EQ(reopened.totals().damaged_segments, 1u);
    for (int i = 3; i < 8; ++i) reopened.add_track(record(i), track_prints(30 + i, 30)), reopened.flush();
    EXPECT_TRUE(fs::exists(damaged)) << "merges leave the damaged file out";
    EXPECT_TRUE(reopened.match(excerpt(kept, 500)));
  }
}

// A full disk while a postings file is written: the write fails, and the half-written file
// is removed so the disk does not stay full. The file size limit stands in for the disk.
TEST(IndexStore, FullDiskLeavesNoHalfWrittenFile) {
  TempDir scratch;
  fs::path folder = scratch / "store";
  IndexStore store(folder);
  store.add_track(record(1), track_prints(1, 10));
  store.flush();
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit small = previous;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  try {
    store.add_track(record(2), track_prints(2, 3600));
    store.flush();
  } catch (const std::exception&) {
    failed = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(failed);
  for (const auto& item : fs::directory_iterator(folder)) {
    EXPECT_FALSE(item.path().extension() == ".tmp") << item.path();
  }
  store.add_track(record(3), track_prints(3, 10));
  store.flush();
  EXPECT_EQ(store.totals().tracks, 2u) << "the store keeps working once there is room";
}

// A hash in every track (a sound all the music shares) costs a read of thousands of
// postings per query print and tells no track apart: the stop-list skips it, and the track
// is still found by its other prints.
TEST(IndexStore, HashesInMuchOfTheLibraryAreSkippedUnreadAndTheTrackIsStillFound) {
  TempDir scratch;
  IndexStore store(scratch / "store");
  constexpr std::uint32_t kEverywhere = 0x0abcd;
  std::vector<std::vector<Print>> prints;
  for (int i = 0; i < 40; ++i) {
    prints.push_back(track_prints(300 + i, 120));
    for (std::size_t p = 0; p < prints.back().size(); p += 50) prints.back()[p].hash = kEverywhere;
    store.add_track(record(i), prints.back());
  }
  store.flush();
  const auto query = excerpt(prints[7], 2000);

  MatchSettings read_everything;
  read_everything.most_postings_per_hash = 0;
  auto unlimited = store.match(query, read_everything);
  MatchSettings stop_list;
  stop_list.most_postings_per_hash = 1000;  // far above any other hash's postings here
  auto limited = store.match(query, stop_list);

  ASSERT_TRUE(unlimited);
  ASSERT_TRUE(limited);
  EXPECT_EQ(unlimited->probes_skipped, 0u);
  EXPECT_GE(limited->probes_skipped, 10u) << "the query holds about a dozen prints of the common hash";
  EXPECT_LT(limited->postings_read + 10 * 40 * 100, unlimited->postings_read);
  EXPECT_EQ(store.track(limited->track)->path, record(7).path);
  EXPECT_NEAR(limited->offset_seconds, 2000 / kFramesPerSecond, 0.1);
}

}  // namespace
