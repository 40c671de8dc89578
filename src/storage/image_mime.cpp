// Recognises PNG, JPEG, WebP and GIF by their leading bytes.
#include "storage/image_mime.hpp"

namespace corvane::storage {

std::optional<std::string> image_mime(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (data.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return "image/webp";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  return std::nullopt;
}

}  // namespace corvane::storage
