// The recognition provider chosen by the launcher when the matcher helper ships with it.
#pragma once

#include <filesystem>

#include "util/config.hpp"

namespace corvane::launcher {

// With native/corvane-shazamkit in the resource folder and either
// CORVANE_ENABLE_SHAZAMKIT=1 or the marker native/enable-shazamkit, the provider becomes
// "shazamkit" unless CORVANE_RECOGNITION_PROVIDER is set at all (even to nothing).
// Returns whether it did.
bool preset_helper_provider(util::Config& config, const std::filesystem::path& resource_dir,
                            const util::EnvLookup& env = util::process_env);

}  // namespace corvane::launcher
