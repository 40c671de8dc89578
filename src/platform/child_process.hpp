// Runs a program as a child process without a shell and awaits it on the event loop:
// output captured through pipes, its own process group, nothing else inherited.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace corvane::platform {

struct ChildLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // Output beyond this is read and dropped, so a chatty child can never fill memory.
  std::size_t max_output_bytes = 4 * 1024 * 1024;
};

struct ChildOutcome {
  bool timed_out = false;
  // The exit status, or -N for a process ended by signal N.
  int status = 0;
  std::string out;
  std::string err;
};

// False where helper programs are not run at all (Windows).
bool can_run_children();

// Starts `program` with `args`: standard input from the null device, no other inherited
// descriptor, default signal handling, a process group of its own. Awaits its exit and the
// end of both pipes without blocking the loop:
//  - Linux: a pidfd; macOS: a kqueue EVFILT_PROC; other POSIX systems: waitpid(WNOHANG)
//    on a short timer.
// On a time-out (timed_out set) or a cancellation the whole group is killed and reaped
// before this returns. Throws std::system_error when the program cannot be started.
boost::asio::awaitable<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>& args,
                                               ChildLimits limits);

}  // namespace corvane::platform
