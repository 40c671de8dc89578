// Program and computer facts on Windows. Not compiled on the project's Linux machines.
#include "platform/process_info.hpp"

#include <windows.h>

#include <cstdio>
#include <io.h>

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
void run_as_background_work() {}

}  // namespace corvane::platform
