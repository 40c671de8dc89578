// Program and computer facts on Windows. Not compiled on the project's Linux machines.
#include "platform/process_info.hpp"

#include <windows.h>

#include <cstdio>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::platform {

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

std::string system_description() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  std::string machine = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64" : "x86_64";
  return "Windows " + machine;
}

// Windows names its zones its own way ("W. Europe Standard Time"); the caller falls back.
std::string local_zone_name() { return {}; }

bool standard_error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

std::tm utc_time(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

// The Windows heap returns large blocks by itself.
void return_large_buffers_to_the_system() {}
void release_unused_heap() {}
// Below normal rather than the background mode, which also lowers the thread's disk priority
// so far that the writer's saves could wait behind other programs.
void run_as_background_work() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

double processor_seconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& time) {  // 100 ns each
    return static_cast<double>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  std::filesystem::path program(name);
  if (!program.has_extension()) program += ".exe";
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring folders(size, L'\0');
  folders.resize(GetEnvironmentVariableW(L"PATH", folders.data(), size));
  std::wstring_view rest = folders;
  while (!rest.empty()) {
    std::wstring_view folder = rest.substr(0, rest.find(L';'));
    rest.remove_prefix(std::min(rest.size(), folder.size() + 1));
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / program;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace corvane::platform
