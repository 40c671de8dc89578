// A lock for coroutines on one event loop, served in order of arrival.
#include "net/async_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::net {

namespace asio = boost::asio;

struct AsyncLock::Waiter {
  explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor)) {}
  asio::steady_timer wake;
  bool granted = false;
};

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
}

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->wake.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(waiter);
  co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->granted) co_return Guard(this);
  // Woken without the lock: the wait itself was cancelled. Leave the queue and give up.
  std::erase(waiters_, waiter);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;  // the lock passes straight to the next waiter: nobody can jump in
  next->wake.cancel();
}

}  // namespace corvane::net
