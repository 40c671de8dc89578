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

// A temp file name beside `target` that no other write uses, in this process or another
// one on the same folder: "name.<process id>-<count>.tmp".
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

// As above with a temp file from unique_temp_path.
void replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// The whole file, or nothing when it does not exist. Throws when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace corvane::storage
