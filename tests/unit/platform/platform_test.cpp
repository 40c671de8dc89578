// The platform seam on this system, run once with its own calls and once with the generic
// POSIX variants that macOS and other systems use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "support/run_to_completion.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = corvane::platform;
using corvane::testing::run_to_completion;
using corvane::testing::TempDir;

namespace {

// Tests process information, durable files and child processes against the running system. The
// child tests go through run, which starts a program with platform::run_child, drives it to
// completion and hands back its exit status, captured output and time-out flag. Its default limit
// of 10 seconds keeps a hanging child from blocking the suite; the time-out test passes a shorter
// one. A program that cannot be started shows up as an exception from run, not as an outcome.
platform::ChildOutcome run(const std::string& program, std::vector<std::string> args,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return run_to_completion(platform::run_child(program, std::move(args), {timeout, 1024 * 1024}));
}

}  // namespace

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = platform::executable_path();
  EXPECT_TRUE(path.is_absolute()) << path;
  // Tied to the name of the built test program, so renaming that program means changing this line.
  EXPECT_EQ(path.filename(), "platform_tests");
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(ProcessInfo, SystemAndTime) {
  EXPECT_NE(platform::system_description(), "unknown");
  // 1970 has 365 days, so the first term reaches 1 January 1971 and 3'661 s adds 1 h, 1 min and 1
  // s. tm_year counts from 1900, hence 71, and tm_yday counts from 0.
  std::tm utc = platform::utc_time(86'400 * 365 + 3'661);  // 1971-01-01 01:01:01 UTC
  EXPECT_EQ(utc.tm_year, 71);
  EXPECT_EQ(utc.tm_yday, 0);
  EXPECT_EQ(utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec, 3'661);
}

TEST(DurableFiles, ReplaceReadAndPrivateCreate) {
  TempDir dir;
  auto target = dir / "data.json";
  platform::replace_durably(target, "first", dir / "data.tmp", 0600);
  // The first call creates the target and this one replaces it, so both situations are covered
  // with the same temp path.
  platform::replace_durably(target, "second", dir / "data.tmp", 0600);
  EXPECT_EQ(platform::read_whole_file(target), "second");
  EXPECT_FALSE(fs::exists(dir / "data.tmp"));
  EXPECT_EQ(platform::read_whole_file(dir / "missing"), std::nullopt);
  // Here the system reports that a path component is not a folder, a different error from a
  // missing file, yet the answer must be the same empty result.
  EXPECT_EQ(platform::read_whole_file(target / "inside"), std::nullopt) << "a file on the way: no such file";
  EXPECT_THROW(platform::read_whole_file(dir.path()), std::system_error) << "a folder is not a file";

  // A failed write leaves no temp file behind (here: the rename over a non-empty folder).
  fs::create_directories(dir / "busy/inside");
  EXPECT_THROW(platform::replace_durably(dir / "busy", "x", dir / "busy.tmp", 0600), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));

  EXPECT_TRUE(platform::create_private_file(dir / "sample.wav", "RIFF"));
  EXPECT_FALSE(platform::create_private_file(dir / "sample.wav", "other")) << "never overwrites";
  EXPECT_EQ(platform::read_whole_file(dir / "sample.wav"), "RIFF");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sample.wav").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ChildProcess, OutputStatusAndSignals) {
  auto done = run("/bin/sh", {"-c", "printf out; printf err >&2; exit 7"});
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.status, 7);
  EXPECT_EQ(done.out, "out");
  EXPECT_EQ(done.err, "err");
  // Death by a signal is reported as the negated signal number, so it cannot be mistaken for an
  // exit status such as the 7 above.
  EXPECT_EQ(run("/bin/sh", {"-c", "kill -9 $$"}).status, -9);
  // read meets the end of input at once and leaves the variable empty. With an inherited terminal
  // the child would wait for typing instead.
  EXPECT_EQ(run("/bin/sh", {"-c", "read line; echo \"[$line]\""}).out, "[]\n") << "standard input is empty";
  EXPECT_THROW(run("/no/such/program", {}), std::system_error);
}

TEST(ChildProcess, TimeOutKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipes open: only killing the group ends the wait.
  auto outcome = run("/bin/sh", {"-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(outcome.timed_out);
  // The bound lies between the 300 ms limit and the 30 s sleeps, so waiting for either sleep to
  // finish fails the test even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ChildProcess, InheritsOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a library might leave one.
  int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free number from 200 up and leaves close-on-exec off on the copy.
  // The high number keeps it apart from descriptors the shell opens for itself.
  int leaked = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaked, 200);
  // $$ is the shell's own process id, so the listing shows what the child received. It needs a
  // system with /proc.
  auto outcome = run("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaked);
  std::set<std::string> seen;
  std::istringstream lines(outcome.out);
  for (std::string fd; lines >> fd;) seen.insert(fd);
  EXPECT_FALSE(seen.contains(std::to_string(leaked))) << outcome.out;
  // The allowance up to 10 leaves room for descriptors the shell opens itself, beyond the three
  // standard ones.
  for (const auto& fd : seen) EXPECT_LE(std::stoi(fd), 10) << "unexpected descriptor " << fd << " in the child";
}
