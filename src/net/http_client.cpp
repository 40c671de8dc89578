// Coroutine HTTP(S) client built on Beast; the only place its client streams are instantiated.
#include "net/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <strings.h>

#include "net/deadline_guard.hpp"
#include "net/redirect_policy.hpp"
#include "net/url.hpp"
#include "util/case_fold.hpp"
#include "util/version.hpp"

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each operation yield its error code instead of throwing it, so every step can name what
// failed.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Returns the first match, so later duplicates stay hidden. Lengths are compared first because a
// view need not end in a null byte, and because a mere prefix must not match.
std::string find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return {};
}

struct HttpClient::Impl {
  ssl::context tls{ssl::context::tls_client};
  Impl() {
    tls.set_default_verify_paths();  // honours SSL_CERT_FILE, which tests use for their CA
    tls.set_verify_mode(ssl::verify_peer);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;

namespace {

using Clock = std::chrono::steady_clock;

// An aborted operation counts as a time-out because that is how a lookup cancelled by the deadline
// guard ends; a cancellation from elsewhere is therefore reported the same way.
[[noreturn]] void fail(const beast::error_code& ec, std::string_view what, const std::string& url) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    throw TimeoutError("The request to " + url + " timed out");
  }
  throw NetworkError(std::string(what) + " " + url + ": " + ec.message());
}

http::request<http::string_body> build(const HttpRequest& request, const UrlParts& parts) {
  http::request<http::string_body> out;
  out.method_string(request.method);
  out.target(parts.target);
  out.version(11);
  bool default_port = (parts.scheme == "https" && parts.port == "443") || (parts.scheme == "http" && parts.port == "80");
  // split_url strips IPv6 brackets, and the Host header needs them again: "::1" with port 8080
  // becomes "[::1]:8080".
  std::string host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
  out.set(http::field::host, default_port ? host : host + ":" + parts.port);
  out.set(http::field::user_agent, util::USER_AGENT);
  out.set(http::field::accept_encoding, "identity");
  // Runs after the defaults, so a caller's header replaces the one set above; of two entries with
  // the same name, the last wins.
  for (const auto& [key, value] : request.headers) out.set(key, value);
  // prepare_payload states the body's length. An empty POST or PUT goes through it too, so it
  // announces a length of zero.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    out.body() = request.body;
    out.prepare_payload();
  }
  // Each hop opens its own connection, so the server is asked to close it after answering.
  out.keep_alive(false);
  return out;
}

// Shared by plain and TLS streams. It sets no time limit itself: the caller must set the expiry on
// the lowest layer first.
template <typename Stream>
asio::awaitable<HttpResponse> exchange(Stream& stream, const HttpRequest& request, const UrlParts& parts,
                                       const std::string& url) {
  auto message = build(request, parts);
  auto [write_ec, written] = co_await http::async_write(stream, message, kToken);
  if (write_ec) fail(write_ec, "Could not send the request to", url);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.max_body_bytes);
  parser.header_limit(64 * 1024);
  // An answer to HEAD may declare a length for a body that never comes; without this the read
  // would wait for it.
  if (request.method == "HEAD") parser.skip(true);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kToken);
  // Tested before the general failure, which would turn it into a plain NetworkError.
  if (read_ec == http::error::body_limit) throw BodyTooLargeError("The answer from " + url + " is too large");
  if (read_ec) fail(read_ec, "No complete answer from", url);

  auto& response = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(response.result_int());
  // Repeated fields stay separate entries.
  for (const auto& field : response) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(response.body());
  out.url = url;
  co_return out;
}

// Where a hop may connect to: the first anywhere, later ones of a request that started at
// an outside service only outside (a name may resolve to this machine as well).
struct HopTarget {
  bool outside_only = false;
  bool reached_internal = true;  // set by the hop: the address it connected to
};

asio::awaitable<HttpResponse> one_hop(ssl::context& tls, const HttpRequest& request, const std::string& url,
                                      Clock::time_point deadline, HopTarget& target) {
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    throw NetworkError("Not an http or https address: " + url);
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // The resolver has no expiry of its own, so the guard cancels it. The guard is declared after
  // the resolver it refers to and so is destroyed first.
  DeadlineGuard guard(executor, deadline, [&resolver] { resolver.cancel(); });
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(parts->host, parts->port, kToken);
  guard.disarm();
  // The deadline can pass after the lookup succeeded but before this coroutine resumes, so the
  // flag is tested ahead of the error code. Disarming does not reset it.
  if (guard.expired()) throw TimeoutError("The request to " + url + " timed out");
  if (resolve_ec) fail(resolve_ec, "Could not find", url);
  if (target.outside_only) {
    // One internal entry refuses the whole list, because connecting tries the endpoints in turn
    // and could end up on that one. The list checked is the same one connected to, with no second
    // lookup between.
    for (const auto& entry : endpoints) {
      if (is_internal_address(entry.endpoint().address())) {
        throw NetworkError("Refused a redirect to an address on this computer or its network");
      }
    }
  }

  beast::tcp_stream tcp_stream(executor);
  // The same absolute deadline is set again before each phase, so connecting, handshake and
  // exchange share one budget instead of each getting a fresh one.
  tcp_stream.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kToken);
  if (connect_ec) fail(connect_ec, "Could not connect to", url);
  // Records the address actually connected to, which the host name alone cannot tell; request()
  // classifies the whole chain by it.
  target.reached_internal = is_internal_address(endpoint.address());

  if (parts->scheme == "http") {
    tcp_stream.expires_at(deadline);
    auto response = co_await exchange(tcp_stream, request, *parts, url);
    beast::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return response;
  }

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), tls);
  // OpenSSL's macro hides a C cast; call the control function it stands for.
  if (!SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                const_cast<char*>(parts->host.c_str()))) {
    throw NetworkError("Could not set up TLS for " + url);
  }
  // Peer verification alone accepts any certificate with a valid chain; this also ties it to the
  // host and must be set before the handshake.
  stream.set_verify_callback(ssl::host_name_verification(parts->host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kToken);
  if (handshake_ec) fail(handshake_ec, "Secure connection failed to", url);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto response = co_await exchange(stream, request, *parts, url);
  // The response is already complete, so a peer that never answers the TLS shutdown may delay it
  // by about a second, not until the deadline.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(kToken);  // best effort; many servers just close
  co_return response;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Follows redirects in a loop, one connection per hop. The coroutine uses the client's TLS
// context, so the client must outlive it.
asio::awaitable<HttpResponse> HttpClient::request(HttpRequest request) {
  // Fixed once for all hops: if the first takes 10 of 25 seconds, 15 remain for the rest.
  auto deadline = Clock::now() + request.timeout;
  std::string url = request.url;
  RedirectContext context;
  context.credentialed = carries_credentials(request);
  HopTarget target;
  for (int hop = 0;; ++hop) {
    auto response = co_await one_hop(impl_->tls, request, url, deadline, target);
    // Only the first hop decides this; later hops keep the verdict.
    if (hop == 0) context.started_outside = !target.reached_internal;
    std::string location = response.header("Location");
    // With max_redirects at 5, hops 0 to 5 make at most six requests, and the sixth answer is
    // returned even if it is a redirect.
    if (!is_redirect(response.status) || location.empty() || hop >= request.max_redirects) {
      co_return response;
    }
    std::string next = resolve_url(url, location);
    auto from = split_url(url);
    auto to = split_url(next);
    if (!from || !to) throw NetworkError("Refused a redirect to an address that is not http or https");
    bool keeps_method = response.status == 307 || response.status == 308;
    // Worked out anew on each hop: once a 303 has cleared the body, a later 307 has nothing to
    // replay.
    context.replays_body = keeps_method && !request.body.empty();
    auto decision = judge_redirect(*from, *to, context);
    if (!decision.refusal.empty()) throw NetworkError(decision.refusal);
    if (!decision.follow) co_return response;
    if (decision.drop_credentials) std::erase_if(request.headers, [](const auto& h) { return is_credential_header(h.first); });
    // judge_redirect sees only the host's text; this makes the next hop check the addresses it
    // resolves to.
    target.outside_only = context.started_outside;
    url = std::move(next);
    // 301 and 302 rewrite only a POST, while 307 and 308 keep method and body. Content-Type goes
    // along with the body it described.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) {
        return util::ascii_lower(h.first) == "content-type";
      });
    }
  }
}

}  // namespace corvane::net
