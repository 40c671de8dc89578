// The broadcast's source password as it is kept: a salted PBKDF2-SHA256 hash, never the
// password itself, so the settings file gives away nothing a DJ may also use elsewhere.
// The endpoint checks a DJ program's password against it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::witness {

// "pbkdf2-sha256$<iterations>$<salt, hex>$<hash, hex>", with a fresh random salt each time.
std::string hash_password(std::string_view password);

// Whether `password` is the one `stored` was made from; false for an empty or unreadable
// `stored`. Compares in constant time.
bool password_matches(std::string_view stored, std::string_view password);

}  // namespace corvane::witness
