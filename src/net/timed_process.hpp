// A helper program run to its end within a time limit, its overrun reported as the
// TimeoutError that network calls raise. Starting and awaiting the child is the platform's
// (platform/child_process.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::net {

struct ProcessResult {
  // The exit status, or -N for a process ended by signal N.
  int status = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // Output beyond this is read and dropped, so a chatty child can never fill memory.
  std::size_t max_output_bytes = 4 * 1024 * 1024;
};

// Throws std::system_error when the program cannot be started, TimeoutError when it has
// not exited with both pipes read to the end within the time limit. On a time-out or a
// cancellation the child's whole process group is killed and reaped before returning.
boost::asio::awaitable<ProcessResult> run_process(const std::string& program, std::vector<std::string> args,
                                                  ProcessOptions options = {});

}  // namespace corvane::net
