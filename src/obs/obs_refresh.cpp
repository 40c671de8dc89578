// obs-websocket 5 client: Hello/Identify, then GetInputList, GetInputSettings and
// SetInputSettings for each browser source that shows the local overlay.
#include "obs/obs_refresh.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <string>

#include "net/websocket_client.hpp"
#include "obs/obs_auth.hpp"
#include "obs/overlay_url.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"

namespace corvane::obs {

namespace asio = boost::asio;
namespace json = boost::json;

// Points the overlay's browser sources in a local OBS at a fresh address so that they load it
// again. A refresh looks up the server settings, connects over loopback, identifies itself and
// then handles the inputs one at a time. Session turns the socket's text messages into JSON
// objects and pairs each request with its answer. The order matters: the Hello supplies the
// challenge for Identify, and requests start only after OBS has confirmed the identification. A
// refresh that cannot start logs its reason and gives 0, while network failures and malformed
// messages leave as exceptions.
ObsRefreshSettings default_obs_refresh_settings(int overlay_port) {
  ObsRefreshSettings settings;
  settings.overlay_port = overlay_port;
  settings.settings_file = obs_websocket_settings_path();
  settings.global_settings_file = obs_global_settings_path();
  return settings;
}

void log_refresh_skipped(std::string_view reason) {
  util::app_log().info("OBS overlay refresh skipped: " + std::string(reason));
}

namespace {

// A missing or null member reads as one shared empty object, so lookups can be chained without
// checks; a member of another type throws. The result refers into `object`, which must outlive it.
const json::object& object_member(const json::object& object, std::string_view key) {
  static const json::object empty;
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return empty;
  if (!value->is_object()) throw ObsError("OBS sent a malformed message");
  return value->as_object();
}

// One obs-websocket session over a connected client.
class Session {
 public:
  // Keeps a reference to the client, so the client must outlive the session.
  Session(net::WebSocketClient& ws, std::chrono::milliseconds receive_limit)
      : ws_(ws), receive_limit_(receive_limit) {}

  asio::awaitable<json::object> receive() {
    auto text = co_await ws_.receive(receive_limit_);
    // The client reports a normal close as an empty result. Here it is an error, because a caller
    // of receive() is still owed a message.
    if (!text) throw net::NetworkError("OBS closed the connection");
    boost::system::error_code ec;
    auto value = json::parse(*text, ec);
    if (ec || !value.is_object()) throw ObsError("OBS sent a message that is not a JSON object");
    co_return std::move(value.as_object());
  }

  asio::awaitable<void> send(int op, json::object data) {
    json::object message;
    message["op"] = op;
    message["d"] = std::move(data);
    co_await ws_.send(json::serialize(message));
  }

  // The response data of a successful request; an empty object for a failed one.
  asio::awaitable<json::object> request(std::string type, json::object data) {
    // The identifier ties an answer to its request; a fresh one each time keeps an answer to an
    // earlier request from being taken for this one.
    std::string id = random_uuid_v4();
    json::object body;
    body["requestType"] = type;
    body["requestId"] = id;
    body["requestData"] = std::move(data);
    co_await send(6, std::move(body));
    // Messages that are not the matching answer are dropped. The receive limit starts anew with
    // each message, so it bounds the silence between messages and not the whole request.
    for (;;) {
      auto message = co_await receive();
      if (util::whole_number(util::member(message, "op")) != 7) continue;
      const auto& d = object_member(message, "d");
      if (util::as_text(util::member(d, "requestId")) != id) continue;
      const auto& status = object_member(d, "requestStatus");
      const auto& result = util::member(status, "result");
      // A refused request is no exception: callers see an object without the members they look
      // for, and the refresh goes on with the next input.
      if (!result.is_bool() || !result.get_bool()) co_return json::object{};
      // Returned by value, since `d` points into `message`, which ends with this loop pass.
      co_return object_member(d, "responseData");
    }
  }

 private:
  net::WebSocketClient& ws_;
  std::chrono::milliseconds receive_limit_;
};

}  // namespace

asio::awaitable<int> refresh_obs_browser_sources(ObsRefreshSettings settings) {
  auto lookup = find_obs_websocket_settings(settings.settings_file, settings.global_settings_file);
  if (!lookup.settings) {
    log_refresh_skipped(lookup.why_none);
    co_return 0;
  }
  if (!lookup.settings->server_enabled) {
    log_refresh_skipped("the obs-websocket server is off in " + lookup.settings->file.string());
    co_return 0;
  }
  const int port = lookup.settings->server_port;
  // The user's OBS password: used for the authentication string only, never logged or kept.
  const std::string password = std::move(lookup.settings->server_password);

  net::WebSocketOptions options;
  options.close_timeout = settings.receive_limit;
  // When an exception leaves this coroutine, the client's destructor drops the connection without
  // a close handshake; the two normal exits below close it first.
  net::WebSocketClient ws(co_await asio::this_coro::executor, options);
  co_await ws.connect("ws://127.0.0.1:" + std::to_string(port), settings.connect_limit);
  Session session(ws, settings.receive_limit);

  auto hello = co_await session.receive();
  json::object identify;
  identify["rpcVersion"] = 1;
  // With no event subscriptions OBS sends no event traffic between the answers.
  identify["eventSubscriptions"] = 0;
  const auto* auth = object_member(hello, "d").if_contains("authentication");
  // OBS includes a challenge only when it wants a password. Without one, Identify goes out with no
  // authentication entry, even if a password is stored.
  if (auth != nullptr && !auth->is_null()) {
    if (!auth->is_object()) throw ObsError("OBS sent a malformed Hello");
    identify["authentication"] = obs_authentication(password, util::as_text(util::member(auth->as_object(), "salt")),
                                                    util::as_text(util::member(auth->as_object(), "challenge")));
  }
  co_await session.send(1, std::move(identify));
  auto identified = co_await session.receive();
  // Anything but the confirmation ends the refresh quietly with 0, since later requests need an
  // identified session.
  if (util::whole_number(util::member(identified, "op")) != 2) {
    co_await ws.close();
    co_return 0;
  }

  auto list = co_await session.request("GetInputList", {});
  const auto& inputs_value = util::member(list, "inputs");
  // A failed GetInputList leaves no array here, so the loop runs zero times and the result is 0.
  json::array inputs = inputs_value.is_array() ? inputs_value.as_array() : json::array{};
  int count = 0;
  for (const auto& item : inputs) {
    if (!item.is_object()) continue;
    const auto& input = item.as_object();
    // Either kind field is enough; an input is skipped only when neither names a browser source.
    if (util::as_text(util::member(input, "inputKind")) != "browser_source" &&
        util::as_text(util::member(input, "unversionedInputKind")) != "browser_source") {
      continue;
    }
    std::string name = util::as_text(util::member(input, "inputName"));
    json::object query;
    query["inputName"] = name;
    auto answer = co_await session.request("GetInputSettings", std::move(query));
    std::string url = util::as_text(util::member(object_member(answer, "inputSettings"), "url"));
    std::string rewritten = cache_busted_overlay_url(url, settings.overlay_port);
    // The rewriter hands back foreign addresses unchanged, so equality means this source does not
    // show the local overlay and must be left alone.
    if (rewritten == url) continue;
    json::object input_settings;
    input_settings["url"] = rewritten;
    json::object change;
    change["inputName"] = name;
    change["inputSettings"] = std::move(input_settings);
    change["overlay"] = true;  // OBS merges these over the source's settings: only the address changes
    co_await session.request("SetInputSettings", std::move(change));
    ++count;  // a failed status still counts: the address was sent
  }
  co_await ws.close();
  co_return count;
}

}  // namespace corvane::obs
