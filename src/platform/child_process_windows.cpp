// Windows runs no helper programs: the only helper is the macOS recognition helper.
#include "platform/child_process.hpp"

#include <system_error>

namespace corvane::platform {

bool can_run_children() { return false; }

boost::asio::awaitable<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>&,
                                               ChildLimits) {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "Helper programs such as " + program + " only run on macOS");
  co_return ChildOutcome{};
}

}  // namespace corvane::platform
