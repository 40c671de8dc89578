// The program's version and the product names it sends to outside services.
#pragma once

#include <string_view>

#include "util/build_settings.hpp"

namespace corvane::util {

inline constexpr std::string_view APP_VERSION = CORVANE_APP_VERSION;
inline constexpr std::string_view USER_AGENT = "CorvaneLive/" CORVANE_APP_VERSION;
// The product token Discogs and the Corvane service know the program by. Discogs asks each
// application for one stable User-Agent, so the token stays at 0.1.32 while the program
// version moves on; a version bump must not make the program look like another client.
#define CORVANE_DISCOGS_PRODUCT_TOKEN "CorvaneLive/0.1.32"
// Sent with every answer of the local server, so that the launcher knows its own program.
inline constexpr std::string_view APP_NAME = "Corvane ZERA";
inline constexpr std::string_view SERVER_NAME = "Corvane ZERA/" CORVANE_APP_VERSION;

}  // namespace corvane::util
