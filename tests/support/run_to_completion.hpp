// Runs one coroutine on a fresh event loop until it ends, for tests of client code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::testing {

// Returns the coroutine's result or rethrows its failure.
template <typename T>
T run_to_completion(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace corvane::testing
