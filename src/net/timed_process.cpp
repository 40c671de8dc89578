// Helper programs within a time limit: the system-specific work is the platform's.
#include "net/timed_process.hpp"

#include "net/http_types.hpp"
#include "platform/child_process.hpp"

namespace corvane::net {

boost::asio::awaitable<ProcessResult> run_process(const std::string& program, std::vector<std::string> args,
                                                  ProcessOptions options) {
  auto outcome = co_await platform::run_child(program, args, {options.timeout, options.max_output_bytes});
  if (outcome.timed_out) throw TimeoutError("The helper did not finish within its time limit");
  co_return ProcessResult{outcome.status, std::move(outcome.out), std::move(outcome.err)};
}

}  // namespace corvane::net
