// Facts about this program and this computer that only the system can tell.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace corvane::platform {

// The running program's own file with links resolved; empty when the system cannot say.
// Linux: /proc/self/exe; macOS: _NSGetExecutablePath + realpath; Windows: GetModuleFileNameW.
std::filesystem::path executable_path();

// "System release version machine", e.g. "Linux 6.1.0-18-amd64 #1 SMP ... x86_64";
// "unknown" when the system cannot say.
std::string system_description();

// The IANA name of the local time zone ("Europe/Berlin"), or empty when unknown.
std::string local_zone_name();

// This process's id (getpid, GetCurrentProcessId).
long process_id();

// Whether standard error is a terminal (progress bars are drawn only there).
bool standard_error_is_terminal();

// Broken-down time in the local zone or in UTC, thread-safe.
std::tm local_time(std::time_t t);
std::tm utc_time(std::time_t t);

}  // namespace corvane::platform
