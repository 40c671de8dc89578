// obs-websocket 5 authentication string and request identifiers.
#pragma once

#include <string>
#include <string_view>

namespace corvane::obs {

// base64(sha256(base64(sha256(password + salt)) + challenge)), over UTF-8 bytes.
std::string obs_authentication(std::string_view password, std::string_view salt, std::string_view challenge);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string random_uuid_v4();

}  // namespace corvane::obs
