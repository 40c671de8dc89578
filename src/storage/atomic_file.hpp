// Crash-safe file replacement: temp file in the same folder, forced to disk, renamed, folder forced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::storage {

// Writes `bytes` to `temp` (created fresh with `mode`), flushes it to disk, renames it over
// `target` and flushes the folder, so that `target` is always the old or the new content.
// Creates the folder with missing parents. Throws std::system_error on failure.
void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& temp, unsigned mode = 0644);

// As above with the temp file named after the target ("name.tmp").
void replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// The whole file, or nothing when it does not exist. Throws when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace corvane::storage
