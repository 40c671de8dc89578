// A request the engine turns down: what kind of refusal it is and the exact text the DJ
// reads. Nothing has changed when an operation refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::core {

enum class RefusalKind {
  invalid,       // the request names something malformed or leaves out what is needed
  not_found,     // what it names is gone
  conflict,      // the state does not allow it now
  switched_off,  // the feature is not offered
  unavailable,   // what it needs is missing here (no data folder)
  upstream,      // an outside service failed it, or what came from one could not be kept
};

struct Refusal : std::runtime_error {
  Refusal(RefusalKind refusal_kind, const std::string& message) : std::runtime_error(message), kind(refusal_kind) {}
  RefusalKind kind;
};

// The id a request names: nothing when it named no whole number.
using RecordId = std::optional<std::int64_t>;

// The id, or an `invalid` refusal with `message`.
inline std::int64_t require_id(RecordId id, const char* message) {
  if (!id) throw Refusal(RefusalKind::invalid, message);
  return *id;
}

}  // namespace corvane::core
