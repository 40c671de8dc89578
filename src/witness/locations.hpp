// Where each DJ program keeps what the witnesses read, which places a setting may name, and
// the sources made from them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_folders.hpp"
#include "witness/witness_source.hpp"

namespace corvane::witness {

// The file-based sources by code name, in the order the control page lists them.
inline constexpr std::string_view kFileSources[] = {"serato", "virtualdj", "djay", "mixxx"};

bool is_file_source(std::string_view name);

// The places a source is looked for on this system, likeliest first; empty where the
// program does not exist (djay's text file outside macOS).
std::vector<std::filesystem::path> default_locations(std::string_view name, const platform::UserFolders& folders,
                                                     platform::System system = platform::this_system());
// The first of those that exists, else the first; none where the program does not exist.
std::optional<std::filesystem::path> default_location(std::string_view name, const platform::UserFolders& folders,
                                                      platform::System system = platform::this_system());

// Why a place from the settings is refused, or nothing when it may be read: it must be an
// absolute path without "." or ".." steps that ends in the name the program gives that
// file (its history folder for VirtualDJ), so a setting cannot point a reader elsewhere.
std::optional<std::string> refuse_location(std::string_view name, const std::filesystem::path& place);

// The source reading `place` (a checked place); null for an unknown name.
std::unique_ptr<WitnessSource> make_file_source(std::string_view name, const std::filesystem::path& place);

}  // namespace corvane::witness
