// The file and process calls that every system provides: mapped files, new files written
// durably, locks that wait, folder syncs and finding a program on the PATH. These tests
// use no system header, so they run unchanged as Windows and macOS programs too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = corvane::platform;
using corvane::testing::TempDir;

namespace {

// Runs the portable file, lock and process calls against real files in a temporary folder. Tests
// lay down their input with write_text, whose binary mode keeps the byte count equal on each
// system, then call the platform function and check its result or its exception. The program
// search also depends on the process-wide PATH, so that test changes it through PathVariable,
// which restores it on destruction. The separator, program suffix and PATH setter are chosen per
// system above the tests, which keeps the test bodies nearly free of branches.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr const char* kProgramSuffix = ".exe";
void set_path_variable(const std::string& value) { _putenv_s("PATH", value.c_str()); }
#else
constexpr char kPathSeparator = ':';
constexpr const char* kProgramSuffix = "";
// The last argument makes setenv replace an existing value; with 0 the old PATH would stay in
// force.
void set_path_variable(const std::string& value) { setenv("PATH", value.c_str(), 1); }
#endif

// Puts PATH back as it was when the test ends.
class PathVariable {
 public:
  PathVariable() {
    const char* old = std::getenv("PATH");
    // Copied into a string at once, since a later change of the environment may invalidate the
    // pointer getenv returned. Null becomes empty text because a std::string cannot be built from
    // null.
    old_ = old ? old : "";
  }
  ~PathVariable() { set_path_variable(old_); }
  // A copy would put PATH back a second time, at the end of its own life.
  PathVariable(const PathVariable&) = delete;
  PathVariable& operator=(const PathVariable&) = delete;
  void set(const std::string& value) { set_path_variable(value); }

 private:
  std::string old_;
};

}  // namespace

TEST(MappedFile, ShowsTheBytesAndReportsWhatIsMissing) {
  TempDir dir;
  // The length is passed because the text holds a zero byte: 4 + 1 + 4 = 9 bytes, where a plain C
  // string would end after "head".
  write_text(dir / "segment", std::string("head\0tail", 9));
  platform::MappedFile mapped(dir / "segment");
  ASSERT_EQ(mapped.size(), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()), std::string("head\0tail", 9));
  mapped.expect_random_reads();

  write_text(dir / "empty", "");
  // An empty file is a case of its own, since mmap refuses a length of zero.
  EXPECT_EQ(platform::MappedFile(dir / "empty").size(), 0u);

  try {
    platform::MappedFile missing(dir / "missing");
    ADD_FAILURE() << "a missing file mapped";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
  }
}

TEST(NewFile, AppendsPatchesTheStartAndEmptiesAnOldFile) {
  TempDir dir;
  write_text(dir / "out", "an older and longer content");
  {
    platform::NewFile file(dir / "out");
    file.append("....", 4);
    file.append("body", 4);
    // Patching must not move the append position. The content goes from "....body" to "HEADbody"
    // and then "HEADbody!"; if appends followed the patch, the "!" would overwrite the "b".
    file.write_at(0, "HEAD", 4);
    file.append("!", 1);  // after a patch, appends still go to the end
    file.sync();
  }
  EXPECT_EQ(platform::read_whole_file(dir / "out"), "HEADbody!");
  EXPECT_THROW(platform::NewFile(dir / "no-folder" / "out"), std::system_error);
}

TEST(FileLock, AWaitingLockIsTakenOnlyOnceTheHolderLetsGo) {
  TempDir dir;
  const fs::path lock_file = dir / "writer.lock";
  auto held = platform::lock_exclusively(lock_file);
  ASSERT_TRUE(held);
  EXPECT_FALSE(platform::try_lock_exclusively(lock_file)) << "the blocking lock excludes the non-blocking one";

  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto mine = platform::lock_exclusively(lock_file);
    taken = static_cast<bool>(mine);
  });
  // Gives the waiter time to start and block. A lock that did not wait would have set the flag by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken) << "taken while held";
  // Assigning an empty lock drops the held one. This has to come before join(), or the waiter
  // would block forever and the test with it.
  held = platform::ExclusiveLock();  // released
  waiter.join();
  EXPECT_TRUE(taken);

  EXPECT_THROW(platform::lock_exclusively(dir / "no-folder" / "writer.lock"), std::system_error);
}

TEST(SyncFolder, SyncsAFolderAndReportsAMissingOne) {
  TempDir dir;
  write_text(dir / "file", "x");
  EXPECT_NO_THROW(platform::sync_folder(dir.path()));
  EXPECT_THROW(platform::sync_folder(dir / "missing"), std::system_error);
}

TEST(FindProgram, SearchesThePathFoldersInOrder) {
  TempDir dir;
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  // Carries a program's full name, suffix included, so the search has to look at the kind of entry
  // and not just at its name.
  fs::create_directories(dir / "second" / (std::string("folder") + kProgramSuffix));
  const std::string program = std::string("tool") + kProgramSuffix;
  write_text(dir / "second" / program, "#!/bin/sh\n");
  fs::permissions(dir / "second" / program, fs::perms::owner_all);
#ifndef _WIN32
  write_text(dir / "first" / program, "not executable");  // passed over on POSIX systems
  fs::permissions(dir / "first" / program, fs::perms::owner_read | fs::perms::owner_write);
#endif

  PathVariable path;
  // The search list is a missing folder, an empty entry between two separators, "first" and then
  // "second". The search must get past the first three to reach the tool.
  path.set((dir / "missing").string() + kPathSeparator + kPathSeparator + (dir / "first").string() +
           kPathSeparator + (dir / "second").string());
  EXPECT_EQ(platform::find_program("tool"), dir / "second" / program);
  EXPECT_EQ(platform::find_program("folder"), std::nullopt) << "a folder is not a program";
  EXPECT_EQ(platform::find_program("absent"), std::nullopt);
  path.set("");
  EXPECT_EQ(platform::find_program("tool"), std::nullopt);
}

TEST(ProcessorTime, GrowsWithWorkDone) {
  const double before = platform::processor_seconds();
  // Volatile keeps the compiler from dropping the loop, which would leave no processor time to
  // measure.
  volatile std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < 50'000'000; ++i) sum = sum + i;
  EXPECT_GT(platform::processor_seconds(), before);
  platform::run_as_background_work();  // accepted or refused, the thread carries on
}
