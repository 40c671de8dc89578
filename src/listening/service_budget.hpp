// When the recognition service may be asked: a budget of requests per minute and per hour,
// and a back-off after refusals (429, an answer that is not JSON) and repeated failures.
#pragma once

#include <deque>
#include <optional>

namespace corvane::listening {

struct BudgetSettings {
  int per_minute = 4;
  int per_hour = 120;
};

class ServiceBudget {
 public:
  explicit ServiceBudget(BudgetSettings settings = {});

  // Whether a request may go out at `now` (monotonic seconds).
  bool may_ask(double now) const;
  // The earliest time a request may go out, `now` or later.
  double next_allowed(double now) const;
  void note_request(double now);

  // The service refused: wait Retry-After when it gave one, otherwise a wait that grows
  // with each refusal in a row.
  void note_refusal(double now, std::optional<double> retry_after_seconds);
  // The service could not be reached or failed: one failure is forgiven, then waits grow.
  void note_failure(double now);
  // An answer (a track or none): the back-off is over.
  void note_answer();

  // Set while a back-off holds: until when.
  std::optional<double> backing_off_until(double now) const;
  // The same, only while the service itself is refusing (not while it merely fails).
  std::optional<double> refused_until(double now) const;
  int used_last_hour(double now) const;
  int refusals() const { return refusals_; }
  int failures() const { return failures_; }
  const BudgetSettings& settings() const { return settings_; }

  static constexpr double kFirstRefusalWait = 30;
  static constexpr double kFirstFailureWait = 15;
  static constexpr double kLongestWait = 600;

 private:
  int count_since(double since) const;

  BudgetSettings settings_;
  std::deque<double> requests_;  // times of the last hour's requests
  double blocked_until_ = 0;
  bool blocked_ = false;
  int refusals_in_row_ = 0;
  int failures_in_row_ = 0;
  int refusals_ = 0;
  int failures_ = 0;
};

}  // namespace corvane::listening
