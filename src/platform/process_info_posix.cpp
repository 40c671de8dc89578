// Program and computer facts on POSIX systems.
#include "platform/process_info.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <string_view>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <pthread/qos.h>
#endif

namespace corvane::platform {

std::filesystem::path executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  // With no buffer and a size of 0 this call cannot succeed; it only writes the needed size into
  // size, which the second call then uses.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1);
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  if (!::realpath(raw.data(), resolved)) return {};
  return resolved;
#else
  std::array<char, 4096> buffer{};
  // readlink adds no terminating zero and returns the byte count, so the path is built from n; a
  // failure gives -1 and an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
#endif
}

std::string system_description() {
  utsname info{};
  if (::uname(&info) != 0) return "unknown";
  return std::string(info.sysname) + " " + info.release + " " + info.version + " " + info.machine;
}

std::string local_zone_name() {
  // /etc/localtime links into the zone database on Linux and macOS.
  std::array<char, 512> target{};
  ssize_t n = ::readlink("/etc/localtime", target.data(), target.size() - 1);
  if (n <= 0) return {};
  std::string_view path(target.data(), static_cast<std::size_t>(n));
  // The zone name is what follows the marker, which is 9 characters long: in
  // "/usr/share/zoneinfo/Europe/Berlin" at is 11, so the name starts at 20. When /etc/localtime is
  // a plain file, readlink has already failed and the name is empty.
  auto at = path.find("zoneinfo/");
  if (at == std::string_view::npos || at + 9 >= path.size()) return {};
  return std::string(path.substr(at + 9));
}

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

std::tm local_time(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

std::tm utc_time(std::time_t t) {
  std::tm out{};
  ::gmtime_r(&t, &out);
  return out;
}

long process_id() { return static_cast<long>(::getpid()); }

void return_large_buffers_to_the_system() {
#if defined(__GLIBC__)
  // A fixed threshold: glibc's own grows after each large free until nothing is returned.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Each further arena could hold freed memory of its own, so threads share two.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void release_unused_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void run_as_background_work() {
  // A refusal leaves the thread as it was.
#if defined(__linux__)
  sched_param param{};
  // SCHED_BATCH accepts only static priority 0; another value would make the call fail.
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#elif defined(__APPLE__)
  // Utility, not background: the background class also throttles the disk, and the writer
  // must still save within moments.
  pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

double processor_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  // 2 s and 500,000,000 ns give 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* variable = std::getenv("PATH");
  std::string_view folders = variable ? variable : "";
  while (!folders.empty()) {
    std::string_view folder = folders.substr(0, folders.find(':'));
    // Drops the folder and its colon: "/usr/bin:/bin" loses 9 characters and leaves "/bin". The
    // last folder has no colon, and min keeps the removal within the text, as removing more than
    // its size is undefined.
    folders.remove_prefix(std::min(folders.size(), folder.size() + 1));
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    std::error_code ec;
    // Folders can carry the execute bit too, so access alone would not do. The error code turns a
    // folder that cannot be read into a plain "no", and the search goes on.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace corvane::platform
