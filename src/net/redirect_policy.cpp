/*
 * Decides whether a redirect may be followed, using only the parsed addresses and context it is
 * given, without lookups or stored state. The checks run in a fixed order and the first that
 * applies settles the outcome. The address test serves literal hosts here and resolved endpoints
 * in the HTTP client.
 */
#include "net/redirect_policy.hpp"

#include <array>

#include "util/case_fold.hpp"

namespace corvane::net {

namespace asio = boost::asio;

bool is_internal_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    // The masks cover ranges: a second byte of 20 gives 20 & 0xF0 = 16 and matches after 172,
    // while 32 does not; after 100, 64 to 127 match.
    return bytes[0] == 0 || bytes[0] == 10 || bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) ||
           (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) || (bytes[0] == 192 && bytes[1] == 168) ||
           (bytes[0] == 100 && (bytes[1] & 0xC0) == 64);  // carrier-grade NAT
  }
  auto v6 = address.to_v6();
  // A mapped address leads to an IPv4 host but fails the IPv6 tests below, so it is unwrapped
  // first.
  if (v6.is_v4_mapped()) return is_internal_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto bytes = v6.to_bytes();
  // The mask ignores the lowest bit, so both 0xFC and 0xFD match.
  return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || (bytes[0] & 0xFE) == 0xFC;
}

bool is_credential_header(std::string_view name) {
  std::string lower = util::ascii_lower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
}

bool carries_credentials(const HttpRequest& request) {
  if (request.credentials_in_body) return true;
  for (const auto& [name, value] : request.headers) {
    if (is_credential_header(name)) return true;
  }
  return false;
}

namespace {

bool names_internal_host(std::string_view host) {
  std::string lower = util::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  // Nothing is resolved: an ordinary name fails to parse and counts as not internal here.
  auto address = asio::ip::make_address(lower, ec);
  return !ec && is_internal_address(address);
}

// Ports compare as text; split_url fills in defaults, so https with and without ":443" are equal.
bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && util::ascii_lower(a.host) == util::ascii_lower(b.host) && a.port == b.port;
}

}  // namespace

RedirectDecision judge_redirect(const UrlParts& from, const UrlParts& to, const RedirectContext& context) {
  RedirectDecision decision;
  if (context.credentialed) return decision;  // answered with the redirect itself: nothing goes on
  if (to.scheme != "http" && to.scheme != "https") {
    decision.refusal = "Refused a redirect to an address that is not http or https";
  } else if (from.scheme == "https" && to.scheme == "http") {
    decision.refusal = "Refused a redirect from a secure address to an insecure one";
  } else if (context.started_outside && names_internal_host(to.host)) {
    decision.refusal = "Refused a redirect to an address on this computer or its network";
  } else if (context.replays_body && !same_origin(from, to)) {
    decision.refusal = "Refused to send the request body on to another address";
  } else {
    decision.follow = true;
    decision.drop_credentials = !same_origin(from, to);
  }
  return decision;
}

}  // namespace corvane::net
