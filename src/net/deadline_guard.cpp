/*
 * Arms a one-shot timer on construction; expiry records itself and then runs the callback, while
 * disarming silences both.
 */
#include "net/deadline_guard.hpp"

namespace corvane::net {

DeadlineGuard::DeadlineGuard(const boost::asio::any_io_executor& executor,
                             boost::asio::steady_timer::time_point deadline, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor)) {
  state_->on_expiry = std::move(on_expiry);
  state_->timer.expires_at(deadline);
  state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    // A cancelled wait reports an error, but an expiry queued before the cancel does not, so the
    // flag must stop it.
    if (ec || !state->armed) return;
    state->expired = true;
    state->on_expiry();
  });
}

void DeadlineGuard::disarm() {
  state_->armed = false;
  state_->on_expiry = nullptr;  // drops whatever it captured now, not when the handler runs
  state_->timer.cancel();
}

}  // namespace corvane::net
