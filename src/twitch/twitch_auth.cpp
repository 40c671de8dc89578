// Twitch identity: device authorization, token validation and renewal, the credentials file.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>


#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "storage/atomic_file.hpp"
#include "twitch/background.hpp"
#include "util/case_fold.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"

namespace corvane::twitch {

namespace {

const util::Logger& twitch_log() {
  static const util::Logger logger("corvane.twitch");
  return logger;
}

// Accepts 3 to 25 characters out of a-z, 0-9 and "_". Capitals are refused, so callers fold the
// case first. The names go unescaped into the NICK and JOIN lines, which spaces or line breaks
// would split.
bool valid_login(std::string_view name) {
  if (name.size() < 3 || name.size() > 25) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Broken JSON throws, while valid JSON that is no object, such as a list, gives an empty object.
// Callers then meet it as missing fields.
json::object parse_reply(const net::HttpResponse& response) {
  boost::system::error_code ec;
  json::value value = json::parse(response.body, ec);
  if (ec) throw TwitchError(FailureKind::unreadable, "Twitch sent a reply that could not be read");
  if (!value.is_object()) return {};
  return value.as_object();
}

// A missing key and a value of another type both give an empty string, so callers need only one
// test.
std::string text_of(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->as_string());
}

// Whole seconds from a JSON number. Values are held within a year, so that a wild one
// cannot overflow the deadline arithmetic and end the wait before it began.
std::optional<std::int64_t> seconds_of(const json::object& object, std::string_view key) {
  constexpr double kYear = 366.0 * 24 * 3600;
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double seconds = value->to_number<double>();
  // NaN would pass through the clamp, and casting it to an integer is undefined.
  if (std::isnan(seconds)) return std::nullopt;
  // Clamped before the cast, because a double outside the integer's range must not be converted:
  // 1e300 becomes 31622400. Fractions are dropped, so 4.9 becomes 4.
  return static_cast<std::int64_t>(std::clamp(seconds, -kYear, kYear));
}

// Token checks and renewals happen at every reconnect: an outage of Twitch's identity
// service (rate limit, server error, an error page instead of JSON) must not cost the DJ the
// authorization. Such answers fail as connection failures, which the chat task retries.
void refuse_if_unavailable(const net::HttpResponse& response) {
  if (response.status == 429 || response.status >= 500) {
    throw TwitchError(FailureKind::connection,
                      "Twitch is not answering right now (status " + std::to_string(response.status) + ")");
  }
}

// The status is looked at first, so a 503 with an HTML page is reported by its number. Any other
// unreadable answer changes its kind from unreadable to connection, since classify() retries the
// latter but would stop the chat for the former.
json::object parse_token_reply(const net::HttpResponse& response) {
  refuse_if_unavailable(response);
  try {
    return parse_reply(response);
  } catch (const TwitchError& e) {
    throw TwitchError(FailureKind::connection, e.what());
  }
}

// Twitch's own refusal of a refresh token: 400 or 401 with a JSON answer naming it invalid.
bool refuses_grant(const net::HttpResponse& response, const json::object& reply) {
  if (response.status != 400 && response.status != 401) return false;
  // The space keeps the two fields from running into one word. A 400 with "Invalid refresh token"
  // matches; a 400 with "missing client id" does not, and the caller treats that as a passing
  // failure.
  std::string said = util::ascii_lower(text_of(reply, "message") + " " + text_of(reply, "error"));
  return said.find("invalid") != std::string::npos;
}

// This kind of failure has consequences: check_token() answers it with a renewal, and when it
// reaches run() the saved credentials are deleted. Passing trouble needs another kind.
[[noreturn]] void authorization_failure(const std::string& message) {
  throw TwitchError(FailureKind::authorization, message);
}

constexpr std::string_view kExpired = "Twitch authorization has expired — connect Twitch again";

}  // namespace

// Brings typed and saved names to one form: " ##SomeName " becomes "somename". Throws
// invalid_input when what remains is no valid login, an empty name included.
std::string TwitchChat::clean_channel(std::string_view channel) {
  std::string text = util::trim(channel);
  std::size_t hashes = 0;
  while (hashes < text.size() && text[hashes] == '#') ++hashes;
  std::string folded = util::fold_case(std::string_view(text).substr(hashes));
  if (!valid_login(folded)) throw TwitchError(FailureKind::invalid_input, "Enter a valid Twitch channel name");
  return folded;
}

// Error statuses are left for the caller to judge from the response. `session` is only referenced,
// so it must outlive the await.
asio::awaitable<net::HttpResponse> TwitchChat::identity_post(net::HttpClient& session, std::string path,
                                                            std::vector<std::pair<std::string, std::string>> form) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = settings_.id_url + path;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = net::form_encode(form);
  request.credentials_in_body = true;  // device codes and refresh tokens
  request.timeout = settings_.request_timeout;
  co_return co_await session.request(std::move(request));
}

// Replaces any present connection and returns once the user code is published; the approval itself
// is awaited by the task spawned at the end. The lock is held until then, so no token check runs
// between these steps.
asio::awaitable<void> TwitchChat::authorize(std::string channel) {
  auto guard = co_await credentials_lock_.acquire();
  co_await disconnect_locked();
  // Copied after disconnect_locked(), which raises the count itself; an earlier copy would be out
  // of date at once.
  const std::uint64_t generation = generation_;
  // The channel and the new stop signal must also follow the disconnect, which clears the one and
  // triggers the other.
  channel_ = clean_channel(channel);
  new_runtime();
  publish("Contacting Twitch…", false, true);

  net::HttpClient session;
  std::vector<std::pair<std::string, std::string>> form{{"client_id", settings_.client_id},
                                                        {"scopes", std::string(kScopes)}};
  auto response = co_await identity_post(session, "/oauth2/device", std::move(form));
  if (generation != generation_) co_return;  // disconnected meanwhile: nobody would poll this code
  // Read before the status is judged, because the text for a refusal comes from the body.
  json::object reply = parse_reply(response);
  if (response.status >= 400) {
    std::string message = text_of(reply, "message");
    throw TwitchError(FailureKind::connection, message.empty() ? "Twitch authorization could not start" : message);
  }
  std::string device_code = text_of(reply, "device_code");
  std::string user_code = text_of(reply, "user_code");
  std::string verification_uri = text_of(reply, "verification_uri");
  // All three are needed: the device code for polling, the other two for the person who approves.
  if (device_code.empty() || user_code.empty() || verification_uri.empty()) {
    throw TwitchError(FailureKind::unreadable, "Twitch sent an incomplete device authorization");
  }
  auth_url_ = verification_uri;
  user_code_ = user_code;
  // A reply without these fields gives polling every 5 s for 1800 s.
  DevicePolling polling(std::chrono::steady_clock::now(), seconds_of(reply, "interval").value_or(5),
                        seconds_of(reply, "expires_in").value_or(1800), settings_.second);
  publish("Approve Corvane ZERA in Twitch", false, true);
  // The lambda is not a coroutine itself. It copies the code and the polling state into the
  // parameters of one, where they outlive both the lambda and this frame.
  spawn("corvane-twitch-authorization", auth_task_, [this, device_code, polling](std::shared_ptr<Task> self) {
    return poll_device_authorization(std::move(self), device_code, polling);
  });
}

// Ends on approval, refusal, expiry or stop. Only approval stores credentials and starts the chat
// task.
asio::awaitable<void> TwitchChat::poll_device_authorization(std::shared_ptr<Task> self, std::string device_code,
                                                            DevicePolling polling) {
  // Keeps this run's own signal. new_runtime() puts another object into stop_event_, and a task
  // that read the member again would miss that its own run was stopped.
  auto stop = stop_event_;
  const std::uint64_t generation = generation_;
  std::exception_ptr failure;
  try {
    net::HttpClient session;
    bool approved = false;
    while (!stop->set && !polling.expired(std::chrono::steady_clock::now())) {
      // The wait comes before the request, so the first poll is one interval after the start and
      // every `continue` below is followed by a full wait.
      co_await stop->wait_until(polling.next_poll(std::chrono::steady_clock::now()));
      if (stop->set) break;
      std::vector<std::pair<std::string, std::string>> form{
          {"client_id", settings_.client_id},
          {"scopes", std::string(kScopes)},
          {"device_code", device_code},
          {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
      auto response = co_await identity_post(session, "/oauth2/token", std::move(form));
      // The reply may arrive after a disconnect. Superseded is thrown here before anything from it
      // reaches the members.
      check_generation(generation);
      json::object reply = parse_reply(response);
      if (response.status >= 400) {
        // An error status without a message counts as not yet approved, so polling goes on. Any
        // text other than the two below ends it.
        std::string message =
            reply.contains("message") ? text_of(reply, "message") : std::string("authorization_pending");
        if (message == "authorization_pending") continue;
        if (message == "slow_down") {
          // The longer interval stays for the rest of the polling: 5 s becomes 10, and a second
          // request makes it 15.
          polling.slow_down();
          continue;
        }
        authorization_failure("Twitch authorization failed: " + message);
      }
      std::string access = text_of(reply, "access_token");
      std::string refresh = text_of(reply, "refresh_token");
      // Without it the chat could not renew its access later, and save_credentials() would write
      // nothing.
      if (refresh.empty()) authorization_failure("Twitch did not return a refresh token");
      std::string login = co_await validate_token(session, access);
      check_generation(generation);
      // The members change only after validation and the generation check, with no co_await before
      // the save, so a refused or outdated token leaves them as they were.
      username_ = login;
      token_ = access;
      refresh_token_ = refresh;
      save_credentials();
      auth_url_.clear();
      user_code_.clear();
      publish("Connecting to Twitch chat…");
      spawn("corvane-twitch-chat", task_, [this](std::shared_ptr<Task> chat) { return run(std::move(chat)); });
      approved = true;
      break;
    }
    // Reaching this without approval or stop means the deadline has passed.
    if (!approved && !stop->set) {
      throw TwitchError(FailureKind::timeout, "Twitch approval expired — click Connect Twitch to try again");
    }
  } catch (...) {
    // A catch block may not contain co_await, so the failure is carried out and handled below.
    failure = std::current_exception();
  }
  auto state = co_await asio::this_coro::cancellation_state;
  // A cancelled or superseded run stays silent, since the status by then belongs to whatever
  // replaced it.
  if (failure && state.cancelled() == asio::cancellation_type::none && generation == generation_) {
    std::string message = "Twitch authorization failed";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    }
    twitch_log().warning("Twitch authorization failed: " + escape_for_log(message));
    auth_url_.clear();
    user_code_.clear();
    publish(message);
  }
  // Cleared only while the slot still holds this task; a newer authorization may have taken it.
  if (auth_task_ == self) auth_task_.reset();
}

// Returns the folded login the token belongs to. A bad token throws the authorization kind, an
// outage the connection kind. The token is taken by value because token_ may change while the
// request is under way.
asio::awaitable<std::string> TwitchChat::validate_token(net::HttpClient& session, std::string token) {
  if (token.empty()) authorization_failure("Twitch did not return an access token");
  net::HttpRequest request;
  request.url = settings_.id_url + "/oauth2/validate";
  request.headers.emplace_back("Authorization", "OAuth " + token);
  request.timeout = settings_.request_timeout;
  auto response = co_await session.request(std::move(request));
  json::object reply = parse_token_reply(response);
  // A working token that was issued to another client is refused too.
  if (response.status >= 400 || text_of(reply, "client_id") != settings_.client_id) {
    authorization_failure("Twitch returned an invalid access token");
  }
  bool read = false;
  bool edit = false;
  // A missing or malformed list leaves both flags false and so counts as permission not granted.
  if (const auto* scopes = reply.if_contains("scopes"); scopes != nullptr && scopes->is_array()) {
    for (const auto& scope : scopes->as_array()) {
      if (scope == "chat:read") read = true;
      if (scope == "chat:edit") edit = true;
    }
  }
  if (!read || !edit) authorization_failure("Twitch chat permission was not granted");
  std::string login = util::fold_case(text_of(reply, "login"));
  if (!valid_login(login)) authorization_failure("Twitch did not return a valid username");
  co_return login;
}

// Call with credentials_lock_ held, as check_token() does through ensure_valid_token(): two
// renewals at once would send the same refresh token. The members keep the old tokens until the
// new ones have passed every check.
asio::awaitable<void> TwitchChat::refresh_access_token(net::HttpClient& session, std::uint64_t generation) {
  if (refresh_token_.empty()) authorization_failure(std::string(kExpired));
  std::vector<std::pair<std::string, std::string>> form{
      {"client_id", settings_.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token_}};
  auto response = co_await identity_post(session, "/oauth2/token", std::move(form));
  check_generation(generation);
  json::object reply = parse_token_reply(response);  // read first, like every reply from Twitch
  if (refuses_grant(response, reply)) authorization_failure(std::string(kExpired));
  // A refusal that does not call the token invalid is retried later, and the credentials are kept.
  if (response.status >= 400) {
    throw TwitchError(FailureKind::connection,
                      "Twitch did not renew the authorization (status " + std::to_string(response.status) + ")");
  }
  std::string access = text_of(reply, "access_token");
  std::string refresh = text_of(reply, "refresh_token");
  std::string login = co_await validate_token(session, access);
  check_generation(generation);
  if (refresh.empty()) authorization_failure("Twitch did not renew its refresh token");
  token_ = access;
  refresh_token_ = refresh;
  username_ = login;
  save_credentials();
}

asio::awaitable<void> TwitchChat::ensure_valid_token(net::HttpClient& session) {
  // Copied before waiting for the lock, so that a disconnect during the wait is noticed by the
  // check right after it.
  const std::uint64_t generation = generation_;
  // A second check waits for the first: it then finds the token the first one renewed.
  auto guard = co_await credentials_lock_.acquire();
  check_generation(generation);
  co_await check_token(session, generation);
}

// Expects the lock to be held. Validates token_ and renews it only if Twitch refuses it; an empty
// token_ takes the same path, as validate_token() refuses it without a request.
asio::awaitable<void> TwitchChat::check_token(net::HttpClient& session, std::uint64_t generation) {
  bool refused = false;
  try {
    std::string login = co_await validate_token(session, token_);
    check_generation(generation);
    username_ = login;
  } catch (const Superseded&) {
    throw;
  } catch (const TwitchError& e) {
    // Outages go on to the caller, so they do not use up the refresh token.
    if (e.kind != FailureKind::authorization) throw;
    check_generation(generation);
    // Only noted here, because the renewal needs co_await, which a catch block may not contain.
    refused = true;
  }
  if (refused) {
    publish("Refreshing Twitch connection…");
    co_await refresh_access_token(session, generation);
  }
  save_credentials();
}

// Call it after a co_await and before touching the members, with the generation_ copied
// beforehand. It throws when a disconnect or a new authorization came in between.
void TwitchChat::check_generation(std::uint64_t generation) const {
  if (generation != generation_) throw Superseded();
}

void TwitchChat::save_credentials() {
  // An incomplete set is not written, since load_credentials() would refuse it. The previous file
  // then stays as it is.
  if (!auth_path_ || channel_.empty() || username_.empty() || token_.empty() || refresh_token_.empty()) return;
  json::object record;
  record["channel"] = channel_;
  record["username"] = username_;
  record["access_token"] = token_;
  record["refresh_token"] = refresh_token_;
  auto temp = *auth_path_;
  temp += ".tmp";
  // The file holds the tokens as plain text, hence the owner-only mode.
  storage::replace_file(*auth_path_, json::serialize(record), temp, 0600);
}

// Gives false both without a file and for an unusable one; only the latter is logged. Fields are
// read into locals and assigned after the last check, so a failed restore leaves the members
// untouched.
bool TwitchChat::load_credentials() {
  if (!auth_path_) return false;
  std::error_code exists_error;
  // When even that cannot be told, reading below fails and says why.
  if (!std::filesystem::exists(*auth_path_, exists_error) && !exists_error) return false;
  try {
    auto text = storage::read_file(*auth_path_);
    if (!text) return false;
    boost::system::error_code ec;
    json::value value = json::parse(*text, ec);
    if (ec) throw std::runtime_error("The saved file is not valid JSON");
    if (!value.is_object()) throw std::runtime_error("The saved file does not hold a JSON object");
    const auto& record = value.as_object();
    std::string channel = clean_channel(text_of(record, "channel"));
    std::string username = util::fold_case(util::trim(text_of(record, "username")));
    if (!valid_login(username)) throw std::runtime_error("Invalid saved Twitch username");
    std::string access = util::trim(text_of(record, "access_token"));
    std::string refresh = util::trim(text_of(record, "refresh_token"));
    if (access.empty() || refresh.empty()) throw std::runtime_error("Incomplete saved Twitch authorization");
    channel_ = channel;
    username_ = username;
    token_ = access;
    refresh_token_ = refresh;
    return true;
  } catch (const std::exception& e) {
    twitch_log().warning(std::string("Could not restore Twitch authorization: ") + escape_for_log(e.what()));
    return false;
  }
}

void TwitchChat::forget_credentials() {
  if (!auth_path_) return;
  std::error_code ec;
  std::filesystem::remove(*auth_path_, ec);
  // Removing a file that does not exist sets no error, so forgetting twice is harmless and logs
  // nothing.
  if (ec) twitch_log().warning("Could not remove saved Twitch authorization: " + ec.message());
}

}  // namespace corvane::twitch
