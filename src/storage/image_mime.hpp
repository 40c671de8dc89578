// Recognises PNG, JPEG, WebP and GIF by their leading bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::storage {

std::optional<std::string> image_mime(std::string_view data);

}  // namespace corvane::storage
