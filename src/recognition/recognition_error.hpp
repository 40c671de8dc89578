// Failure kinds of the recognition module that callers tell apart from other failures.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::recognition {

// The recognition service was reached but could not complete its lookup (as opposed to an
// answer of no match). Raised by the helper-process provider; it alone triggers the
// fallback provider.
struct RecognitionServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The posted bytes are not a sound file that can be read.
struct AudioDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The web recognition service refused the request or sent an unreadable answer. A general
// failure on purpose: only the helper's lookup failures may send a sample to the fallback.
struct ShazamWebError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The web service would not answer now: HTTP 429, or a body that is not JSON (what its rate
// limiter sends). Asking again at once only prolongs it.
struct ServiceRefusedError : ShazamWebError {
  ServiceRefusedError(const std::string& message, std::optional<double> retry_after_seconds)
      : ShazamWebError(message), retry_after(retry_after_seconds) {}
  std::optional<double> retry_after;  // seconds, when the service said how long
};

}  // namespace corvane::recognition
