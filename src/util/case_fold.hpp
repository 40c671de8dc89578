// Full Unicode case folding (so that "ß" becomes "ss").
#pragma once

#include <string>
#include <string_view>

namespace corvane::util {

std::string fold_case(std::string_view utf8);

// A-Z turned into a-z; every other byte unchanged (header names, schemes, host names).
std::string ascii_lower(std::string_view text);

}  // namespace corvane::util
