// The failure for an OBS answer or setting this client cannot use.
#pragma once

#include <stdexcept>

namespace corvane::obs {

// OBS answered something this client cannot use (not JSON, not an object), or its settings
// name a port that is not a port number.
struct ObsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace corvane::obs
