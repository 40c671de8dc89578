#include "util/stoppable_thread.hpp"

#include <algorithm>

namespace corvane::util {

void StopSignal::request_stop() {
  if (stopped_.exchange(true)) return;
  std::lock_guard listed(waiters_mutex_);
  for (Waiter* waiter : waiters_) {
    // Taking the waiter's mutex orders this wake-up after its last look at the flag: it either
    // sees the flag set or already sleeps in its wait and is woken here.
    std::lock_guard lock(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

StopSignal::Registration::Registration(StopSignal& signal, std::unique_lock<std::mutex>& lock,
                                       std::condition_variable& cv)
    : signal_(signal), lock_(lock), waiter_{lock.mutex(), &cv} {
  lock_.unlock();
  {
    std::lock_guard listed(signal_.waiters_mutex_);
    signal_.waiters_.push_back(&waiter_);
  }
  lock_.lock();
}

StopSignal::Registration::~Registration() {
  lock_.unlock();
  {
    std::lock_guard listed(signal_.waiters_mutex_);
    std::erase(signal_.waiters_, &waiter_);
  }
  lock_.lock();
}

StoppableThread& StoppableThread::operator=(StoppableThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    signal_ = std::move(other.signal_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void StoppableThread::request_stop() {
  if (signal_) signal_->request_stop();
}

void StoppableThread::stop_and_join() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::util
