// Which redirects the HTTP client follows, and with what.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

#include "net/http_types.hpp"
#include "net/url.hpp"

namespace corvane::net {

// Loopback, private, link-local, unique-local and unspecified addresses: this machine and
// its network, which an outside service must never send the client to.
bool is_internal_address(const boost::asio::ip::address& address);

// True for headers that prove who the caller is.
bool is_credential_header(std::string_view name);

// A request is credentialed when it says so (secrets in its body) or carries a credential header.
bool carries_credentials(const HttpRequest& request);

struct RedirectDecision {
  bool follow = false;
  bool drop_credentials = false;  // the next hop is another origin
  std::string refusal;            // why not followed; empty: the redirect answer is returned as is
};

struct RedirectContext {
  bool credentialed = false;       // see carries_credentials
  bool replays_body = false;       // a 307/308 of a request with a body
  bool started_outside = false;    // the first hop reached an address that is not internal
};

// From `from` to `to` (both absolute): credentialed requests are answered with the redirect
// itself instead of following it; others are refused when it leaves https for http, when
// an outside service names an internal host, or when a body would go to another origin.
RedirectDecision judge_redirect(const UrlParts& from, const UrlParts& to, const RedirectContext& context);

}  // namespace corvane::net
