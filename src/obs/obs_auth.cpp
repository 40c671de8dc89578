// obs-websocket 5 authentication string and request identifiers, on OpenSSL.
#include "obs/obs_auth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace corvane::obs {

namespace {

// Builds the reply to an obs-websocket password challenge and makes request identifiers. A digest
// is base64 text, not raw bytes, so the first hash can be joined with the challenge and hashed
// again. EVP_EncodeBlock also writes a terminating NUL: 32 digest bytes need 4 * 11 + 1 = 45
// bytes, and the resize then cuts the text to 44.
std::string sha256_base64(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string encoded(4 * ((digest_size + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest.data(),
                               static_cast<int>(digest_size));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

}  // namespace

std::string obs_authentication(std::string_view password, std::string_view salt, std::string_view challenge) {
  std::string secret = sha256_base64(std::string(password) + std::string(salt));
  return sha256_base64(secret + std::string(challenge));
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("No random bytes");
  // The high half of byte 6 becomes the version digit 4, so 0xab turns into 0x4b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, so this group starts with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes split the 32 digits into 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace corvane::obs
