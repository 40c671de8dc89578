// Conditional GET helpers.
#include "server/conditional.hpp"

#include "util/json_util.hpp"

namespace corvane::server {

// Turns a text into a digest for an entity tag and checks whether a request already names a tag.
// The digest takes each byte by xor and then multiplies, wrapping at 64 bits, so the order of the
// bytes counts too.
std::string text_digest(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are filled from the right, lowest four bits first, so the length stays 16 with leading
  // zeros.
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
  return out;
}

bool none_match_hits(const Request& request, std::string_view etag) {
  std::string header = request.header("If-None-Match");
  std::string_view rest = header;
  auto opaque = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!item.empty() && util::is_space(item.front())) item.remove_prefix(1);
    while (!item.empty() && util::is_space(item.back())) item.remove_suffix(1);
    // The quotes take part in the comparison: W/"a" matches "a", but a bare a does not.
    if (item == "*" || (!item.empty() && opaque(item) == opaque(etag))) return true;
  }
  return false;
}

}  // namespace corvane::server
