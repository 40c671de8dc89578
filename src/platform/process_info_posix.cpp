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

#include <array>
#include <climits>
#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace corvane::platform {

std::filesystem::path executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1);
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  if (!::realpath(raw.data(), resolved)) return {};
  return resolved;
#else
  std::array<char, 4096> buffer{};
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
  mallopt(M_ARENA_MAX, 2);
#endif
}

void release_unused_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void run_as_background_work() {
#if defined(__linux__)
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);  // a refusal leaves it as it was
#endif
}

}  // namespace corvane::platform
