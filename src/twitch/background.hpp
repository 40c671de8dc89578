// Background tasks that can be cancelled and awaited, and the stop signal they watch.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <set>
#include <string>

#include "twitch/twitch_chat.hpp"

namespace corvane::twitch {

struct TwitchChat::Task {
  Task(asio::any_io_executor executor, std::string n) : name(std::move(n)), finished(executor) {
    finished.expires_at(asio::steady_timer::time_point::max());
  }
  std::string name;
  asio::cancellation_signal cancel_signal;
  asio::steady_timer finished;  // never expires: cancelled when the task ends
  bool done = false;

  void cancel() {
    if (!done) cancel_signal.emit(asio::cancellation_type::terminal);
  }
  asio::awaitable<void> wait() {
    while (!done) co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

// A one-shot flag; waits on it end when it is set.
struct TwitchChat::StopSignal {
  bool set = false;
  std::set<asio::steady_timer*> waiters;

  void trigger() {
    set = true;
    for (auto* timer : waiters) timer->cancel();
  }
  // Until the flag is set or `delay` has passed. Cancellation of the waiting task throws.
  asio::awaitable<void> wait_for(std::chrono::steady_clock::duration delay) {
    co_await wait_until(std::chrono::steady_clock::now() + delay);
  }
  // Until the flag is set or `time` has come. Cancellation of the waiting task throws.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point time) {
    if (set) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(time);
    waiters.insert(&timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiters.erase(&timer);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
};

}  // namespace corvane::twitch
