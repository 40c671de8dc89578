// Linked into the test programs that run on both platform flavours: CTest runs them a second
// time with CORVANE_TEST_PLATFORM_FLAVOUR=generic_posix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "platform/flavour.hpp"

namespace {

class PlatformFlavour : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* chosen = std::getenv("CORVANE_TEST_PLATFORM_FLAVOUR");
    if (chosen && std::string_view(chosen) == "generic_posix") {
      corvane::platform::use_flavour(corvane::platform::Flavour::generic_posix);
    }
  }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new PlatformFlavour);

}  // namespace
