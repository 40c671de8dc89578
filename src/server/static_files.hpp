// Files below the static folder, never outside it, never a directory listing.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/http.hpp"

namespace corvane::server {

std::string_view content_type_for(const std::filesystem::path& file);

// 404 when `relative` leaves the folder or names no file, 403 for a directory.
Response static_file(const std::filesystem::path& folder, std::string_view relative);

// The same file for a browser that keeps copies: an ETag (from the content) and
// Last-Modified, 304 for the copy the request names, revalidated on every use so that an
// updated program is never shown with old scripts; text gzip-compressed when accepted.
Response static_asset(const Request& request, const std::filesystem::path& folder, std::string_view relative);

// Whether the request's Accept-Encoding takes gzip (q=0 turns it down).
bool accepts_gzip(const Request& request);

// `text` in the gzip format (RFC 1952).
std::string gzip(std::string_view text);

}  // namespace corvane::server
