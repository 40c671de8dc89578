// The cache-busting rewrite of this program's overlay address in an OBS browser source.
#include "obs/overlay_url.hpp"

#include <boost/url.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "util/case_fold.hpp"

namespace corvane::obs {

namespace urls = boost::urls;

namespace {

// Gives the overlay's address a new "startup" value so that a browser treats it as a different
// page. The address is parsed and checked against the local host, port and path; one that does not
// match is returned as it came. Otherwise its query is decoded into ordered name and value pairs,
// the entry is set, and the pairs are encoded back into a copy of the parsed address. Decoding
// comes first so that names compare equal however they were escaped.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, valid percent escapes are bytes, anything else stays as is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // Both digits are known to be valid here: "%2F" gives 2 * 16 + 15 = 47, a slash. A cut-off
      // escape such as "%2" at the end falls through and is copied literally.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Form encoding: unreserved bytes stay, a blank becomes "+", every other byte is escaped.
void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned so that values from 0x80 up give a table index within 0 to 15:
  // 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A repeated name keeps the place of its first occurrence and the value of its last.
void set_entry(Entries& entries, std::string name, std::string value) {
  // With a=1&b=2&a=3 the third pair overwrites the first, leaving a=3&b=2.
  for (auto& entry : entries) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(name), std::move(value));
}

Entries decode_query(std::string_view query) {
  Entries entries;
  for (;;) {
    auto end = query.find('&');
    std::string_view pair = query.substr(0, end);
    // Empty pieces, as in "a=1&&b=2" or after a trailing "&", add no entry.
    if (!pair.empty()) {
      auto equals = pair.find('=');
      std::string_view name = pair.substr(0, equals);
      // Only the first "=" separates, so "a=b=c" has the value "b=c". A bare "a" gets an empty
      // value and is written back as "a=".
      std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
      set_entry(entries, form_decode(name), form_decode(value));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return entries;
}

bool is_local_overlay(const urls::url_view& url, int overlay_port) {
  std::string host = util::ascii_lower(url.encoded_host());
  if (host != "localhost" && host != "127.0.0.1") return false;
  // The port must be written out; a scheme's default port is not assumed.
  if (!url.has_port()) return false;
  auto port = url.port();
  // At most five digits reach std::stoi, so it can neither throw nor overflow.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoi(std::string(port)) == overlay_port && url.encoded_path() == "/overlay";
}

}  // namespace

std::string cache_busted_overlay_url(std::string_view url, int overlay_port, std::int64_t now_ms) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed || !is_local_overlay(*parsed, overlay_port)) return std::string(url);
  Entries entries = parsed->has_query() ? decode_query(parsed->encoded_query()) : Entries{};
  // An earlier "startup" is replaced in place, so repeated refreshes do not lengthen the address:
  // ?x=1&startup=5 at 1700 becomes ?x=1&startup=1700.
  set_entry(entries, "startup", std::to_string(now_ms));
  std::string query;
  for (const auto& [name, value] : entries) {
    if (!query.empty()) query.push_back('&');
    form_encode_into(query, name);
    query.push_back('=');
    form_encode_into(query, value);
  }
  urls::url rewritten(*parsed);
  // Replaces the query alone; path and fragment stay. The text is already escaped, so it has to go
  // in through the encoded setter.
  rewritten.set_encoded_query(query);
  return std::string(rewritten.buffer());
}

std::string cache_busted_overlay_url(std::string_view url, int overlay_port) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return cache_busted_overlay_url(url, overlay_port, now.count());
}

}  // namespace corvane::obs
