// Facts about this program and this computer that only the system can tell.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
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

// Large buffers (a snapshot or data file of megabytes) go back to the system when freed
// instead of staying in the heap for good. Call once at start, before other threads exist.
// glibc: fixed mmap and trim thresholds and two arenas; elsewhere nothing to do.
void return_large_buffers_to_the_system();

// Hands memory the heap holds but no longer uses back to the system (after loading the
// data file, say). glibc: malloc_trim; elsewhere nothing to do.
void release_unused_heap();

// Marks the calling thread as background work that must not take the processor from the
// event loop when it wakes: a writer woken by each change would otherwise preempt the loop
// that woke it for a whole time slice (measured: 2-5 ms per change on 2 cores). Linux:
// SCHED_BATCH, which never preempts on wake-up and keeps the thread's fair share. macOS: the
// utility QoS class. Windows: below-normal priority. Used by the writer and the library's
// workers.
void run_as_background_work();

// The program `name` in the folders of the PATH variable, first match first, or nothing.
// POSIX: folders split on ':', an executable regular file. Windows: split on ';', `name`
// with ".exe" added when it has no extension.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Processor time this process has used so far, all its threads together, in seconds.
// POSIX: CLOCK_PROCESS_CPUTIME_ID; Windows: GetProcessTimes (kernel and user time).
double processor_seconds();

// Broken-down time in the local zone or in UTC, thread-safe.
std::tm local_time(std::time_t t);
std::tm utc_time(std::time_t t);

}  // namespace corvane::platform
