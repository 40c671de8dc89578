// Files below the static folder, never outside it, never a directory listing.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/http.hpp"

namespace corvane::server {

std::string_view content_type_for(const std::filesystem::path& file);

// 404 when `relative` leaves the folder or names no file, 403 for a directory.
Response static_file(const std::filesystem::path& folder, std::string_view relative);

}  // namespace corvane::server
