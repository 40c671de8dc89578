// Where the data folder is, per platform.
#pragma once

#include <filesystem>

#include "util/config.hpp"

namespace corvane::storage {

enum class Platform { macos, windows, other };

Platform current_platform();

// Path of track-history.json: CORVANE_DATA_DIR when set and not empty (leading "~" is the
// home folder, relative paths count from the working folder), else the platform's folder.
std::filesystem::path default_history_path(const util::EnvLookup& env = util::process_env,
                                           Platform platform = current_platform());

}  // namespace corvane::storage
