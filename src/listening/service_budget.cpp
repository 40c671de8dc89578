/*
 * Works out when the next request may go out from times the caller passes in; it reads no clock
 * itself. Requests are kept in a deque, while refusals and failures push one shared block time
 * forward. The earliest allowed time is the latest of that block and the two request windows.
 */
#include "listening/service_budget.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane::listening {

namespace {

// Doubles the first wait for each further event in a row up to kLongestWait: from 30 the waits run
// 30, 60, 120, 240, 480, 600.
double grown(double first, int in_row) {
  return std::min(ServiceBudget::kLongestWait, first * std::exp2(std::max(0, in_row - 1)));
}

}  // namespace

ServiceBudget::ServiceBudget(BudgetSettings settings) : settings_(settings) {}

int ServiceBudget::count_since(double since) const {
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [since](double at) { return at > since; }));
}

bool ServiceBudget::may_ask(double now) const { return next_allowed(now) <= now; }

double ServiceBudget::next_allowed(double now) const {
  double at = now;
  if (blocked_) at = std::max(at, blocked_until_);
  // The budget frees a slot when the oldest request inside the window leaves it.
  auto slot_free_at = [this](double window, int most, double from) {
    // With a budget of zero or less no slot opens, so the time is infinite and may_ask stays
    // false.
    if (most <= 0) return std::numeric_limits<double>::infinity();
    std::vector<double> inside;
    for (double t : requests_) {
      if (t > from - window) inside.push_back(t);
    }
    if (static_cast<int>(inside.size()) < most) return from;
    // Relies on times noted in ascending order. With most 4 and requests at 0, 10, 20 and 30, the
    // one at index 0 must age out, giving 0 + 60 = 60.
    return inside[inside.size() - static_cast<std::size_t>(most)] + window;
  };
  at = std::max(at, slot_free_at(60, settings_.per_minute, at));
  // Counted from the time the minute allows, as requests may have left the hourly window by then.
  at = std::max(at, slot_free_at(3600, settings_.per_hour, at));
  return at;
}

void ServiceBudget::note_request(double now) {
  requests_.push_back(now);
  while (!requests_.empty() && requests_.front() <= now - 3600) requests_.pop_front();
}

void ServiceBudget::note_refusal(double now, std::optional<double> retry_after_seconds) {
  ++refusals_;
  ++refusals_in_row_;
  // A Retry-After of zero or less counts as none, and a long one is capped at an hour.
  double wait = retry_after_seconds && *retry_after_seconds > 0 ? std::min(*retry_after_seconds, 3600.0)
                                                                 : grown(kFirstRefusalWait, refusals_in_row_);
  blocked_ = true;
  // A shorter new wait does not bring an existing block forward.
  blocked_until_ = std::max(blocked_until_, now + wait);
}

void ServiceBudget::note_failure(double now) {
  ++failures_;
  ++failures_in_row_;
  if (failures_in_row_ < 2) return;
  blocked_ = true;
  // One less than the streak, so the second failure waits 15 seconds and the third 30.
  blocked_until_ = std::max(blocked_until_, now + grown(kFirstFailureWait, failures_in_row_ - 1));
}

void ServiceBudget::note_answer() {
  refusals_in_row_ = 0;
  failures_in_row_ = 0;
}

std::optional<double> ServiceBudget::backing_off_until(double now) const {
  if (blocked_ && blocked_until_ > now) return blocked_until_;
  return std::nullopt;
}

std::optional<double> ServiceBudget::refused_until(double now) const {
  if (refusals_in_row_ == 0) return std::nullopt;
  return backing_off_until(now);
}

int ServiceBudget::used_last_hour(double now) const { return count_since(now - 3600); }

}  // namespace corvane::listening
