// The program's version and the product name it sends to outside services, both taken from
// the build's project version.
#pragma once

#include <string_view>

#include "util/build_settings.hpp"

namespace corvane::util {

inline constexpr std::string_view APP_VERSION = CORVANE_APP_VERSION;
inline constexpr std::string_view USER_AGENT = "CorvaneLive/" CORVANE_APP_VERSION;
// Sent with every answer of the local server, so that the launcher knows its own program.
inline constexpr std::string_view APP_NAME = "Corvane ZERA";
inline constexpr std::string_view SERVER_NAME = "Corvane ZERA/" CORVANE_APP_VERSION;

}  // namespace corvane::util
