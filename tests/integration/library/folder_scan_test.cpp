// Scanning real folders as DJs have them: links that loop, trees without end, a drive
// that goes away, a scan stopped half way, folders that are no music folder at all, and
// recordings hours long.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "integration/library/music_fixture.hpp"
#include "library/music_library.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::library;
using namespace corvane::testing;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

std::map<std::string, int> times_found(const FolderWalk& walk, const fs::path& root) {
  std::map<std::string, int> out;
  for (const FoundFile& file : walk.files) ++out[fs::relative(file.path, root).string()];
  return out;
}

// Links back up, to itself and twice to one folder: each folder is read once, each file
// found once, and the walk finishes.
TEST(FolderWalk, LinksThatLoopAreReadOnce) {
  TempDir scratch;
  const fs::path root = scratch / "music";
  touch(root / "a.mp3");
  touch(root / "crates" / "b.flac");
  touch(root / "crates" / "deep" / "c.wav");
  for (const char* name : {"loop1", "loop2", "loop3"}) fs::create_directory_symlink(".", root / name);
  fs::create_directory_symlink("..", root / "crates" / "up");
  fs::create_directory_symlink(root / "crates", root / "crates again");
  fs::create_directory_symlink("self", root / "self");  // a link to itself leads nowhere
  fs::create_directory_symlink(scratch / "gone", root / "dangling");

  FolderWalk walk = walk_music_folder(root);
  EXPECT_TRUE(walk.complete) << walk.failure;
  std::map<std::string, int> expected{{"a.mp3", 1}, {"crates/b.flac", 1}, {"crates/deep/c.wav", 1}};
  // Which of the two ways into "crates" is taken depends on the folder's order; the files
  // are there once either way.
  std::map<std::string, int> found;
  for (const auto& [path, count] : times_found(walk, root)) {
    found[path.starts_with("crates again/") ? "crates/" + path.substr(13) : path] += count;
  }
  EXPECT_EQ(found, expected);
}

// A tree deeper or wider than the limits, or a stop: the walk ends and says it did not finish.
TEST(FolderWalk, EndsAtItsLimitsAndWhenStopped) {
  TempDir scratch;
  const fs::path root = scratch / "music";
  fs::path deep = root;
  for (int level = 0; level < 6; ++level) deep /= "level" + std::to_string(level);
  touch(deep / "bottom.mp3");
  for (int i = 0; i < 5; ++i) touch(root / ("wide" + std::to_string(i)) / "song.mp3");
  std::atomic<bool> stopped{true};
  struct Case {
    const char* name;
    WalkLimits limits;
    const std::atomic<bool>* stop;
    bool complete;
  };
  const Case cases[] = {
      {"within the limits", WalkLimits{}, nullptr, true},
      {"too deep", WalkLimits{3, 1000, 1000}, nullptr, false},
      {"too many folders", WalkLimits{40, 4, 1000}, nullptr, false},
      {"too many files", WalkLimits{40, 1000, 2}, nullptr, false},
      {"stopped", WalkLimits{}, &stopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderWalk walk = walk_music_folder(root, c.stop, c.limits);
    EXPECT_EQ(walk.complete, c.complete);
    EXPECT_EQ(walk.failure.empty(), c.complete) << walk.failure;
    if (c.complete) EXPECT_EQ(walk.files.size(), 6u);
  }
  EXPECT_FALSE(walk_music_folder(scratch / "no such folder").complete);
}

// Only a walk that finished tells which tracks are gone: a drive that went away, a walk cut
// short or a stopped scan removes nothing, and says why.
TEST(MusicLibrary, ScanThatDoesNotFinishRemovesNothing) {
  TempDir scratch;
  const fs::path music = scratch / "music";
  fs::create_directories(music / "one");
  cut_excerpt(kFrontiers, 30, 12, music / "one" / "first.wav");
  fs::create_directories(music / "two");
  cut_excerpt(kMachineWars, 30, 12, music / "two" / "second.wav");
  std::atomic<bool> stop{true};
  struct Case {
    const char* name;
    std::function<void(MusicLibrary&)> before;
    std::function<void(MusicLibrary&)> after;
    const std::atomic<bool>* stop;
  };
  const Case cases[] = {
      {"the drive is gone", [&](MusicLibrary&) { fs::rename(music, scratch / "unplugged"); },
       [&](MusicLibrary&) { fs::rename(scratch / "unplugged", music); }, nullptr},
      {"the walk reaches its limit half way", [](MusicLibrary& library) { library.set_walk_limits(WalkLimits{40, 2, 100}); },
       [](MusicLibrary& library) { library.set_walk_limits(WalkLimits{}); }, nullptr},
      {"the scan is stopped", [](MusicLibrary&) {}, [](MusicLibrary&) {}, &stop},
  };
  MusicLibrary library(scratch / "store");
  ASSERT_EQ(library.add_folders({music}).files_indexed, 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(library);
    IndexProgress run = library.rescan({}, c.stop);
    c.after(library);
    EXPECT_EQ(run.files_removed, 0u);
    EXPECT_EQ(library.store().totals().tracks, 2u);
    EXPECT_NE(run.walk_failure.find("nothing was removed"), std::string::npos) << run.walk_failure;
  }
  // A scan that finishes still takes out what is really gone.
  fs::remove_all(music / "two");
  IndexProgress run = library.rescan();
  EXPECT_TRUE(run.walk_failure.empty()) << run.walk_failure;
  EXPECT_EQ(run.files_removed, 1u);
  EXPECT_EQ(library.store().totals().tracks, 1u);
}

TEST(MusicLibrary, RefusesTheWholeDiskSystemFoldersAndTheDataFolder) {
  TempDir scratch;
  const fs::path data = scratch / "data";
  fs::create_directories(data / "backups");
  fs::create_directories(scratch / "music");
  struct Case {
    fs::path folder;
    bool refused;
  };
  const Case cases[] = {
      {"/", true},         {"/usr", true},          {"/usr/lib/x86_64-linux-gnu", true}, {"/proc/self", true},
      {"/etc/..", true},    {"/var", true},          {data, true},          {data / "backups", true},
      {data / ".." / "data", true},                  {scratch / "music", false},
      {kAscMusic, false},   {"/home/dj/Music", false},
  };
  for (const Case& c : cases) {
    auto reason = refused_music_folder(c.folder, data);
    EXPECT_EQ(reason.has_value(), c.refused) << c.folder;
    if (reason) EXPECT_FALSE(reason->empty());
  }
  MusicLibrary library(data / "music-library");
  EXPECT_THROW(library.add_folders({"/"}), RefusedFolder);
  EXPECT_TRUE(library.store().folders().empty()) << "a refused folder is not remembered";
}

// Hours of audio are read as a stream: memory stays that of a chunk. Each case runs in a
// child process whose peak memory the kernel reports. Silence, however long, is no music
// to index; a file past the longest length is refused before it is read.
TEST(MusicLibrary, LongRecordingsIndexInBoundedMemory) {
  TempDir scratch;
  const fs::path music = scratch / "music";
  fs::create_directories(music);
  const std::string silent = (music / "silent hour.flac").string();
  ASSERT_EQ(std::system(("sox -q -D -n -r 48000 -c 2 -b 16 '" + silent + "' trim 0 3600").c_str()), 0);
  // A WAV whose data is a hole in the file: 20 minutes on paper, nothing on disk.
  {
    const std::uint32_t rate = 44100, bytes = rate * 4 * 1200;
    std::ofstream wav(music / "sparse.wav", std::ios::binary);
    auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    wav << "RIFF";
    u32(36 + bytes);
    wav << "WAVEfmt ";
    u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
    wav << "data";
    u32(bytes);
  }
  fs::resize_file(music / "sparse.wav", 44 + 44100ull * 4 * 1200);
  cut_excerpt(kFrontiers, 30, 20, music / "real.wav");

  ::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MusicLibrary library(scratch / "store");
    IndexProgress run = library.add_folders({music}, {}, nullptr, 2);
    bool as_expected = run.files_indexed == 1 && run.files_skipped == 2;
    for (const SkippedFile& file : library.store().skipped()) {
      as_expected = as_expected && file.reason.find("only silence") != std::string::npos;
    }
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "one track indexed, both silent files skipped as silence";
  // The whole hour held at once took gigabytes; a stream takes a few chunks and the index.
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "peak KB";

  std::string reason;
  try {
    decode_stream(music / "real.wav", [](std::span<const float>) {}, 10.0);
  } catch (const UndecodableFile& e) {
    reason = e.what();
  }
  EXPECT_NE(reason.find("too long to index"), std::string::npos) << reason;
}

}  // namespace
