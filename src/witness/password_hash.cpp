/*
 * Turns a password into a self-describing text and later checks a password against such a text.
 * hash_password draws a new salt, so the same password gives a different text each time;
 * password_matches takes salt and iteration count back out of the stored text and repeats the
 * derivation. Malformed stored text simply does not match, while a failure inside OpenSSL throws.
 */
#include "witness/password_hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace corvane::witness {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// A DJ program authenticates once per broadcast and per title update, on the event loop: a
// few milliseconds each, and guessing from a copied file is slow.
constexpr int kIterations = 20000;
// In the stored text these become 32 and 64 hex digits.
constexpr std::size_t kSaltBytes = 16, kHashBytes = 32;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Takes digits in pairs and refuses an odd count. On failure, out may hold the bytes decoded so
// far, so it must not be used.
bool unhex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // The end check catches a half-read pair: in "2g" parsing succeeds but stops after the "2".
    if (error != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

std::array<unsigned char, kHashBytes> derive(std::string_view password, const std::vector<unsigned char>& salt,
                                            int iterations) {
  std::array<unsigned char, kHashBytes> hash{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(hash.size()), hash.data()) != 1) {
    throw std::runtime_error("The password could not be hashed");
  }
  return hash;
}

}  // namespace

std::string hash_password(std::string_view password) {
  std::vector<unsigned char> salt(kSaltBytes);
  // Without this check a failed call could leave the zero-filled salt in use, the same for every
  // password.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("No random salt");
  auto hash = derive(password, salt, kIterations);
  // The layout is scheme$iterations$salt$hash, which password_matches splits again at each '$';
  // neither hex nor the scheme name contains that character.
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + hex(salt.data(), salt.size()) + "$" +
         hex(hash.data(), hash.size());
}

bool password_matches(std::string_view stored, std::string_view password) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto end = stored.find('$', start);
    // Empty parts are kept, so the count below is exactly one more than the number of '$' signs.
    parts.push_back(stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  // Read from the stored text rather than from kIterations, so texts made with another count still
  // match after the constant changes. The upper limit bounds how long one check can take.
  int iterations = 0;
  auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  if (error != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 || iterations > 10'000'000) {
    return false;
  }
  std::vector<unsigned char> salt, expected;
  // The length test must come before the comparison, which reads kHashBytes from expected whatever
  // its size.
  if (!unhex(parts[2], salt) || !unhex(parts[3], expected) || expected.size() != kHashBytes) return false;
  auto hash = derive(password, salt, iterations);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of the hash agreed.
  return CRYPTO_memcmp(hash.data(), expected.data(), kHashBytes) == 0;
}

}  // namespace corvane::witness
