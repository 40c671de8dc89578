// When the launcher presets the helper recognition provider.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "launcher/provider_preset.hpp"
#include "support/temp_dir.hpp"

namespace corvane::launcher {
namespace {

// The preset needs the helper file in the native folder, plus either the marker file or the
// variable set to exactly "1". A provider variable that is present blocks it, even when empty. A
// helper path given through a variable does not stand in for the file.
TEST(PresetHelperProvider, NeedsTheHelperAndASwitchAndNoProviderSetting) {
  struct Case {
    const char* name;
    bool helper;
    bool marker;
    std::map<std::string, std::string> env;
    bool preset;
  } cases[] = {
      {"helper and marker", true, true, {}, true},
      {"helper and variable 1", true, false, {{"CORVANE_ENABLE_SHAZAMKIT", "1"}}, true},
      {"variable true", true, false, {{"CORVANE_ENABLE_SHAZAMKIT", "true"}}, false},
      {"variable yes", true, false, {{"CORVANE_ENABLE_SHAZAMKIT", "yes"}}, false},
      {"no switch", true, false, {}, false},
      {"marker without helper", false, true, {{"CORVANE_ENABLE_SHAZAMKIT", "1"}}, false},
      {"provider already set", true, true, {{"CORVANE_RECOGNITION_PROVIDER", "web"}}, false},
      {"provider present but empty", true, true, {{"CORVANE_RECOGNITION_PROVIDER", ""}}, false},
      {"helper named elsewhere", false, true, {{"CORVANE_SHAZAMKIT_HELPER", "/usr/bin/true"}}, false},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no helper or marker is left over from the row before.
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "native");
    if (c.helper) std::ofstream(dir / "native" / "corvane-shazamkit") << "#!/bin/sh\n";
    if (c.marker) std::ofstream(dir / "native" / "enable-shazamkit");
    // Unset and empty must stay distinct: an unset variable gives no value, an empty one gives an
    // empty text, and the row with the empty provider depends on that.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    util::Config config;
    // A marker value, to show that a refused preset leaves the configuration untouched.
    config.recognition_provider = "unchanged";
    EXPECT_EQ(preset_helper_provider(config, dir.path(), env), c.preset) << c.name;
    EXPECT_EQ(config.recognition_provider, c.preset ? "shazamkit" : "unchanged") << c.name;
  }

  testing::TempDir dir;  // a folder at the helper's place is not the helper
  std::filesystem::create_directories(dir / "native" / "corvane-shazamkit");
  // With the switch on and no variables set, the kind of the helper's path is all that decides.
  std::ofstream(dir / "native" / "enable-shazamkit");
  util::Config config;
  EXPECT_FALSE(preset_helper_provider(config, dir.path(), [](const char*) { return std::nullopt; }));
}

}  // namespace
}  // namespace corvane::launcher
