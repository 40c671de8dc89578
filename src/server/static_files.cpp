// Files below the static folder, never outside it, never a directory listing.
#include "server/static_files.hpp"

#include <map>

#include "storage/atomic_file.hpp"

namespace corvane::server {

namespace fs = std::filesystem;

std::string_view content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".webp", "image/webp"},
      {".gif", "image/gif"},                  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

Response static_file(const fs::path& folder, std::string_view relative) {
  const auto not_found = [] { return text_response(404, "Not Found"); };
  if (relative.find('\0') != std::string_view::npos) return not_found();
  fs::path rel(relative);
  if (rel.is_absolute()) return not_found();
  for (const auto& part : rel) {
    if (part == "..") return not_found();
  }
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return not_found();
  fs::path file = fs::weakly_canonical(root / rel, ec);
  if (ec) return not_found();
  // A link inside the folder must not lead out of it either.
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end()) return not_found();
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return not_found();
  if (fs::is_directory(status)) return text_response(403, "Forbidden");
  if (!fs::is_regular_file(status)) return not_found();
  auto bytes = storage::read_file(file);
  if (!bytes) return not_found();
  return Response{200, std::string(content_type_for(file)), std::move(*bytes), {}};
}

}  // namespace corvane::server
