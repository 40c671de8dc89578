// DiscogsClient: catalogue lookups on the Discogs public API and the DJ's account connection
// and collection through the Corvane service, with a small result cache and the session file.
#include "discogs/discogs_client.hpp"

#include <cctype>
#include <system_error>

#include "discogs/catalogue.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "storage/atomic_file.hpp"
#include "util/case_fold.hpp"
#include "util/json_util.hpp"

namespace corvane::discogs {
namespace {

// Keeps a long error page from reaching the DJ whole when a reply is not JSON.
constexpr std::size_t kErrorTextLimit = 240;

// Removes a whole run of slashes, since the paths appended later begin with one of their own.
std::string strip_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Parameters are cut first, so "application/json; charset=utf-8" compares as "application/json".
// Without a ";", find gives npos and substr keeps the whole text. The length test rejects a bare
// "+json".
bool declares_json(std::string_view content_type) {
  std::string media = util::ascii_lower(util::trim(content_type.substr(0, content_type.find(';'))));
  return media == "application/json" || (media.size() > 5 && media.ends_with("+json"));
}

// The reply as a JSON object; otherwise an object whose `key` holds the start of the body.
json::object reply_object(const net::HttpResponse& response, std::string_view key) {
  // Text that fails to parse, or parses to something other than an object, falls through to the
  // excerpt below.
  if (declares_json(response.header("Content-Type"))) {
    boost::system::error_code error;
    json::value parsed = json::parse(response.body, error);
    if (!error && parsed.is_object()) return std::move(parsed.as_object());
  }
  // Callers pass the key they later read the failure text from, so a plain-text error reaches the
  // DJ the same way as a JSON one.
  return json::object{{key, util::first_code_points(response.body, kErrorTextLimit)}};
}

// A number or other non-string counts as absent and is not converted, so a malformed session reads
// as no session.
std::string text_member(const json::object& object, std::string_view key) {
  const json::value& value = util::member(object, key);
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

}  // namespace

// The values follow the member order of DiscogsOptions. The three addresses are plain strings, so
// swapping two would still compile.
DiscogsOptions DiscogsOptions::from_config(const util::Config& config) {
  return DiscogsOptions{strip_slash(config.api_base), strip_slash(config.discogs_api_url),
                        strip_slash(config.discogs_web_url), std::chrono::seconds(25)};
}

DiscogsClient::DiscogsClient(DiscogsOptions options, std::optional<std::filesystem::path> auth_path,
                             core::Clock& clock)
    : options_(std::move(options)), auth_path_(std::move(auth_path)), clock_(clock) {
  // Repeated here because options need not come from from_config; the request paths and release
  // pages rely on bases without a trailing slash.
  options_.api_base = strip_slash(options_.api_base);
  options_.discogs_api_url = strip_slash(options_.discogs_api_url);
  options_.discogs_web_url = strip_slash(options_.discogs_web_url);
  load_auth();
}

// A session may exist without a known user name, which then shows as plain "Connected" until
// collection() learns the name.
json::object DiscogsClient::public_status() const {
  std::string status = !connected()         ? "Not connected"
                       : username_.empty() ? "Connected"
                                           : "Connected as " + username_;
  return json::object{{"configured", true}, {"connected", connected()}, {"username", username_}, {"status", status}};
}

// The namespace must be written out: inside the class, the bare name finds this one-argument
// method and hides the free function.
std::string DiscogsClient::release_page(std::int64_t release_id) const {
  return discogs::release_page(options_.discogs_web_url, release_id);
}

// ---- session file ----

void DiscogsClient::load_auth() {
  // Cleared first, so that each early return below leaves the client disconnected instead of
  // holding an older session.
  session_id_.clear();
  username_.clear();
  if (!auth_path_) return;
  try {
    auto text = storage::read_file(*auth_path_);
    if (!text) return;
    boost::system::error_code error;
    json::value parsed = json::parse(*text, error);
    if (error || !parsed.is_object()) return;
    session_id_ = text_member(parsed.as_object(), "session");
    username_ = text_member(parsed.as_object(), "username");
  } catch (const std::exception&) {
    // An unreadable file counts as no session; it stays in place for the DJ to inspect.
  }
}

void DiscogsClient::save_auth() const {
  if (!auth_path_) return;
  // The temporary file lies beside the target with its extension swapped: auth.json would give
  // auth.tmp.
  std::filesystem::path temp = *auth_path_;
  temp.replace_extension(".tmp");
  std::string text = json::serialize(json::object{{"session", session_id_}, {"username", username_}});
  // 0600 is octal for reading and writing by the owner alone; the text holds the session that
  // authorizes requests.
  storage::replace_file(*auth_path_, text, temp, 0600);
}

// ---- cache ----

const json::object* DiscogsClient::cached(const std::string& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  // An entry stored at 100 for 600 seconds is served while the clock is below 700 and dropped by
  // the first lookup from 700 on.
  if (clock_.monotonic() < it->second.expires_at) return &it->second.result;
  cache_.erase(it);
  return nullptr;
}

// Storing under an existing key replaces the result and restarts its lifetime. The monotonic clock
// keeps expiry independent of changes to the system time.
void DiscogsClient::store(const std::string& key, json::object result, double lifetime) {
  cache_[key] = CacheEntry{clock_.monotonic() + lifetime, std::move(result)};
}

// Searches and releases stay, since they come from the public catalogue and do not depend on the
// account.
void DiscogsClient::forget_collection_pages() {
  std::erase_if(cache_, [](const auto& item) { return item.first.starts_with("collection:"); });
}

// ---- requests ----

boost::asio::awaitable<net::HttpResponse> DiscogsClient::send(net::HttpRequest request) {
  // Both services are reached through here, so the user agent and timeout are set in one place.
  // The request is taken by value because the coroutine must own it while suspended.
  request.headers.emplace_back("User-Agent", std::string(USER_AGENT));
  request.timeout = options_.timeout;
  net::HttpClient client;
  try {
    co_return co_await client.request(std::move(request));
  } catch (const net::NetworkError& error) {
    // Network failures become DiscogsError, so callers meet them as the same type as a refused
    // request; other exceptions pass through unchanged.
    throw DiscogsError(error.what());
  }
}

boost::asio::awaitable<json::object> DiscogsClient::service_request(std::string method, std::string path,
                                                                    net::Params query,
                                                                    std::optional<json::object> body,
                                                                    bool with_session) {
  net::HttpRequest request;
  if (with_session) {
    // Refused before anything is sent, so no request goes out with an empty bearer token.
    if (!connected()) throw DiscogsError("Connect your Discogs account first");
    request.headers.emplace_back("Authorization", "Bearer " + session_id_);
  }
  request.method = std::move(method);
  request.url = net::url_with_query(options_.api_base + path, query);
  request.credentials_in_body = true;  // request tokens, verifiers and sessions
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::serialize(*body);
  }
  net::HttpResponse response = co_await send(std::move(request));
  json::object reply = reply_object(response, "error");
  // A 502 with an empty body gives "Corvane service returned 502"; with the body "Bad gateway",
  // that text is thrown instead.
  if (response.status >= 400) {
    std::string error = text_member(reply, "error");
    throw DiscogsError(error.empty() ? "Corvane service returned " + std::to_string(response.status) : error);
  }
  co_return reply;
}

// Sends no session: catalogue lookups work without a connected account.
boost::asio::awaitable<json::object> DiscogsClient::discogs_get(std::string path, net::Params query) {
  net::HttpRequest request;
  request.url = net::url_with_query(options_.discogs_api_url + path, query);
  net::HttpResponse response = co_await send(std::move(request));
  json::object reply = reply_object(response, "message");
  // Tested before the general case, which would otherwise show the reply's own message instead of
  // the advice to wait.
  if (response.status == 429) throw DiscogsError("Discogs is busy. Wait one minute, then search again.");
  if (response.status >= 400) {
    std::string message = text_member(reply, "message");
    throw DiscogsError(message.empty() ? "Discogs returned " + std::to_string(response.status) : message);
  }
  co_return reply;
}

// ---- connection ----

namespace {

constexpr std::string_view kDisconnectedMeanwhile = "Discogs was disconnected meanwhile. Start the connection again.";

}  // namespace

boost::asio::awaitable<std::string> DiscogsClient::begin_connect(std::string callback_url) {
  // Held until the coroutine ends, so two connection steps cannot interleave while one waits for
  // the service.
  auto guard = co_await connection_lock_.acquire();
  // Read after the lock is held, so a disconnect that finished earlier does not count. If it reads
  // 4 and a disconnect starts during the request, `generation_` becomes 5 and the reply is
  // dropped.
  const std::uint64_t generation = generation_;
  json::object body{{"callback_url", callback_url}};
  json::object reply = co_await service_request("POST", "/v1/discogs/oauth/start", net::Params{}, std::move(body), false);
  if (generation != generation_) throw DiscogsError(std::string(kDisconnectedMeanwhile));
  std::string auth_url = text_member(reply, "auth_url");
  // The control page sends the browser there: only a web address will do.
  auto parts = net::split_url(auth_url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    throw DiscogsError("The Corvane service did not return an authorization link");
  }
  constexpr std::string_view marker = "oauth_token=";
  auto at = auth_url.rfind(marker);
  // For an address ending in "oauth_token=abc" this keeps "abc", which finish_connect compares
  // with the token of the callback. A new start replaces the token of the previous one.
  request_token_ = at == std::string::npos ? auth_url : auth_url.substr(at + marker.size());
  co_return auth_url;
}

boost::asio::awaitable<void> DiscogsClient::finish_connect(std::string token, std::string verifier) {
  auto guard = co_await connection_lock_.acquire();
  const std::uint64_t generation = generation_;
  // Only the connection started from the control page may complete: a callback made up
  // by another page must not swap the DJ's session.
  if (request_token_.empty() || token != request_token_) {
    throw DiscogsError("This Discogs connection request has expired. Start it again.");
  }
  json::object body{{"oauth_token", token}, {"oauth_verifier", verifier}};
  json::object reply =
      co_await service_request("POST", "/v1/discogs/oauth/exchange", net::Params{}, std::move(body), false);
  // The DJ disconnected while the exchange was on its way: it must not undo that.
  if (generation != generation_) throw DiscogsError(std::string(kDisconnectedMeanwhile));
  // Assigned after the request and the generation check, so a refused or overtaken exchange leaves
  // the earlier session and the request token as they were.
  session_id_ = text_member(reply, "session");
  username_ = text_member(reply, "username");
  // The token is used up here, so repeating the same callback is refused as expired.
  request_token_.clear();
  // Pages of an account seen before must not show under this one.
  forget_collection_pages();
  if (session_id_.empty()) {
    // A user name without a session would still show in public_status.
    username_.clear();
    throw DiscogsError("The Corvane service did not create a Discogs session");
  }
  // Reached with a non-empty session, so an exchange that yields none does not overwrite the file.
  save_auth();
}

boost::asio::awaitable<void> DiscogsClient::disconnect() {
  // Must come before waiting for the lock: the step holding it compares this count when its reply
  // arrives and then gives up, instead of completing a connection the DJ has ended.
  ++generation_;
  request_token_.clear();  // no callback completes from now on
  auto guard = co_await connection_lock_.acquire();
  ++generation_;
  // Without a session there is nothing to end at the service, and service_request would refuse the
  // call.
  if (connected()) {
    try {
      // Has to run before the session is cleared below, because service_request reads it for the
      // Authorization header.
      co_await service_request("POST", "/v1/discogs/disconnect", net::Params{}, std::nullopt, true);
    } catch (const std::exception&) {
      // The local connection ends whatever the service says.
    }
  }
  session_id_.clear();
  username_.clear();
  // Cleared a second time because a begin_connect that got the lock first, after the count went
  // up, may have stored a new token.
  request_token_.clear();
  forget_collection_pages();
  if (auth_path_) {
    // With an error code, remove does not throw, and a file that is already gone is no error.
    std::error_code ignored;
    std::filesystem::remove(*auth_path_, ignored);
  }
}

// ---- catalogue ----

boost::asio::awaitable<json::object> DiscogsClient::search(std::string query) {
  // Case and outer spaces are ignored in the key, so "Daft Punk" and " daft punk " share an entry,
  // while the request carries the query as typed.
  std::string key = "search:" + util::trim(util::fold_case(query));
  if (const auto* hit = cached(key)) co_return *hit;
  // The page size equals kSearchResultLimit, where shape_search stops; raising one alone shows no
  // more results.
  net::Params params{{"q", query}, {"type", "release"}, {"per_page", "12"}, {"page", "1"}};
  json::object answer = co_await discogs_get("/database/search", std::move(params));
  json::object result = shape_search(answer, options_.discogs_web_url);
  // A failed lookup has thrown by now, so errors are not cached and the next search asks again.
  store(key, result, SEARCH_CACHE_SECONDS);
  co_return result;
}

boost::asio::awaitable<json::object> DiscogsClient::release(std::int64_t release_id) {
  std::string key = "release:" + std::to_string(release_id);
  if (const auto* hit = cached(key)) co_return *hit;
  json::object answer = co_await discogs_get("/releases/" + std::to_string(release_id), net::Params{});
  json::object result = shape_release(release_id, answer, options_.discogs_web_url);
  // Kept for 86,400 seconds, a full day, against ten minutes for a search.
  store(key, result, RELEASE_CACHE_SECONDS);
  co_return result;
}

boost::asio::awaitable<json::object> DiscogsClient::collection(std::int64_t page) {
  // Checked before the cache so that pages never outlive the connection they came from.
  if (!connected()) throw DiscogsError("Connect your Discogs account first");
  std::string key = "collection:" + std::to_string(page);
  if (const auto* hit = cached(key)) co_return *hit;
  // A copy, because `session_id_` can change while the request is suspended; comparing the two
  // afterwards shows whether the page still belongs to the current connection.
  std::string session = session_id_;
  net::Params query{{"page", std::to_string(page)}};
  json::object reply = co_await service_request("GET", "/v1/discogs/collection", std::move(query), std::nullopt, true);
  // The DJ may have disconnected or switched accounts while the page was on its way.
  if (session_id_ != session) co_return reply;
  std::string reported = util::trim(text_member(reply, "username"));
  // A blank name leaves the known one in place, and the file is rewritten only when the name
  // differs.
  if (!reported.empty() && reported != username_) {
    username_ = reported;
    save_auth();
  }
  // The key holds the page number but no account, so this must follow the session check, and pages
  // must be forgotten when the account changes.
  store(key, reply, COLLECTION_CACHE_SECONDS);
  co_return reply;
}

}  // namespace corvane::discogs
