// URL and query helpers (Boost.URL behind plain types).
#include "net/url.hpp"

#include <boost/url.hpp>

#include <algorithm>
#include <cctype>

#include "util/case_fold.hpp"

namespace corvane::net {

namespace urls = boost::urls;

std::optional<UrlParts> split_url(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  UrlParts out;
  // Lower-casing here lets callers compare schemes exactly.
  out.scheme = util::ascii_lower(parsed->scheme());
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss") {
    return std::nullopt;
  }
  out.host = std::string(parsed->encoded_host_address());
  // The host is kept without IPv6 brackets, the form a resolver takes; code that writes a Host
  // header has to add them back.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return std::nullopt;
  if (parsed->has_port()) {
    out.port = std::string(parsed->port());
  } else {
    out.port = (out.scheme == "https" || out.scheme == "wss") ? "443" : "80";
  }
  // Stays percent-encoded because it is sent as is, and leaves out any fragment. An address with
  // the query "q=1" but no path gives "/?q=1".
  out.target = std::string(parsed->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (parsed->has_query()) {
    out.target += '?';
    out.target += std::string(parsed->encoded_query());
  }
  return out;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  auto base_url = urls::parse_absolute_uri(base);
  auto ref = urls::parse_uri_reference(reference);
  // On failure the reference comes back unchanged, possibly relative or malformed, so callers must
  // validate the result; the HTTP client does so with split_url.
  if (!base_url || !ref) return std::string(reference);
  urls::url out;
  auto rv = urls::resolve(*base_url, *ref, out);
  if (!rv) return std::string(reference);
  return std::string(out.buffer());
}

namespace {

// Everything but the unreserved characters is escaped, so "+" and "&" survive any reader.
void percent_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, because a negative char would be invalid for isalnum and would index kHex out of
  // range. Byte 0xE9 splits into 14 and 9, giving "%E9"; a space becomes "%20", not "+".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::string form_encode(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Works as a test for the first pair because even an empty pair writes "=".
    if (!out.empty()) out.push_back('&');
    percent_encode(out, key);
    out.push_back('=');
    percent_encode(out, value);
  }
  return out;
}

Params query_params(std::string_view target) {
  Params out;
  auto parsed = urls::parse_origin_form(target);
  // A malformed target looks the same to the caller as one without parameters.
  if (!parsed) return out;
  // "a" and "a=" both give an empty value; repeated keys are kept in order.
  for (auto param : parsed->params()) out.emplace_back(param.key, param.has_value ? param.value : "");
  return out;
}

std::optional<std::string> decoded_path(std::string_view target) {
  auto parsed = urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  // Decoding turns "%2F" into "/", so an escaped slash can no longer be told from a separator.
  return std::string(parsed->path());
}

std::string url_with_query(std::string_view base, const Params& params) {
  std::string out(base);
  if (params.empty()) return out;
  // "/p?a=1" with the pair b, 2 becomes "/p?a=1&b=2"; without a "?" the pairs start the query.
  out.push_back(out.find('?') == std::string::npos ? '?' : '&');
  out += form_encode(params);
  return out;
}

}  // namespace corvane::net
