// Pieces of the housekeeping routes (update check, backup) that do not need a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

// "corvane-live-backup-YYYY-MM-DD.json" with the computer's local date.
std::string backup_file_name(std::chrono::system_clock::time_point now);

// The dotted whole numbers of a version text; nothing when a piece is not one.
std::optional<std::vector<std::int64_t>> version_pieces(std::string_view version);

}  // namespace corvane::server
