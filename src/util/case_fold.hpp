// Full Unicode case folding (so that "ß" becomes "ss").
#pragma once

#include <string>
#include <string_view>

namespace corvane::util {

std::string fold_case(std::string_view utf8);

}  // namespace corvane::util
