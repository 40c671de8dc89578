// The process-wide choice of platform implementation.
#include "platform/flavour.hpp"

namespace corvane::platform {

namespace {
Flavour chosen = Flavour::native;
}

Flavour flavour() { return chosen; }
void use_flavour(Flavour flavour) { chosen = flavour; }

}  // namespace corvane::platform
