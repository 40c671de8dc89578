// Which implementation of a platform call runs. On Linux the generic POSIX variants (the
// ones macOS and other systems use) are compiled too, so tests can run both here.
#pragma once

namespace corvane::platform {

enum class Flavour {
  native,         // this system's own calls (on Linux: pidfd, pipe2, closefrom)
  generic_posix,  // only what POSIX offers: what runs on macOS and the BSDs
};

Flavour flavour();
// For tests: run the generic POSIX variants on this system. Not thread-safe: set it
// before starting the work that uses it.
void use_flavour(Flavour flavour);

}  // namespace corvane::platform
