// A scripted obs-websocket 5 server for tests, on blocking Beast calls in its own thread.
#include "integration/obs/fake_obs_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "obs/obs_auth.hpp"

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// The server's thread runs the handler while the test's thread asks for results. `mutex` guards
// what changes meanwhile: the received messages and the script's settings.
struct FakeObsServer::Impl {
  explicit Impl(FakeObsScript s) : script(std::move(s)) {}
  FakeObsScript script;
  mutable std::mutex mutex;
  std::vector<json::object> received;

  void send(websocket::stream<tcp::socket>& ws, int op, json::object d) {
    json::object message;
    message["d"] = std::move(d);
    message["op"] = op;
    ws.text(true);
    ws.write(asio::buffer(json::serialize(message)));
  }

  // Blocks until a message arrives and throws once the client has closed, which is what ends the
  // request loop in handle. The lock is taken only after the wait, so a test can call received()
  // while the server is idle.
  json::object read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto message = json::parse(beast::buffers_to_string(buffer.data())).as_object();
    std::lock_guard lock(mutex);
    received.push_back(message);
    return message;
  }

  // Each request must carry a requestData object, even GetInputList, since at() throws without
  // one. A type not listed here gets a plain success with no data.
  json::object answer(const json::object& request) {
    const auto& d = request.at("d").as_object();
    std::string type(d.at("requestType").as_string());
    const auto& data = d.at("requestData").as_object();
    json::object response;
    response["requestId"] = d.at("requestId");
    response["requestType"] = type;
    bool ok = true;
    json::object out;
    std::lock_guard lock(mutex);
    if (type == "GetInputList") {
      out["inputs"] = script.inputs;
    } else if (type == "GetInputSettings") {
      std::string name(data.at("inputName").as_string());
      auto found = script.settings.find(name);
      // An input missing from the script makes the request fail with code 600.
      ok = found != script.settings.end();
      if (ok) {
        out["inputKind"] = "browser_source";
        out["inputSettings"] = found->second;
      }
    } else if (type == "SetInputSettings") {
      std::string name(data.at("inputName").as_string());
      // Merges key by key, so settings that aren't sent survive: {url: a, width: 800} updated with
      // {url: b} gives {url: b, width: 800}. An unknown name is created.
      for (const auto& [key, value] : data.at("inputSettings").as_object()) script.settings[name][key] = value;
      ok = !script.fail_set;
    }
    json::object status;
    status["code"] = ok ? 100 : 600;
    status["result"] = ok;
    response["requestStatus"] = status;
    if (ok && !out.empty()) response["responseData"] = out;
    return response;
  }

  // Plays one connection in protocol order: hello (op 0), the client's identify, identified (op
  // 2), then requests (op 6) answered with op 7. The script can break this off at the hello, the
  // password check or the confirmation.
  void handle(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    beast::flat_buffer ignored;
    if (script.silent) {
      ws.read(ignored);  // until the client gives up
      return;
    }
    json::object hello;
    if (script.password) {
      json::object auth;
      auth["challenge"] = script.challenge;
      auth["salt"] = script.salt;
      hello["authentication"] = auth;
    }
    hello["obsWebSocketVersion"] = "5.6.3";
    hello["rpcVersion"] = 1;
    send(ws, 0, hello);

    auto identify = read(ws);
    if (script.password) {
      // Looked up with if_contains, so a client that sends no authentication at all is turned away
      // like one with a wrong answer.
      const auto* given = identify.at("d").as_object().if_contains("authentication");
      auto expected = obs::obs_authentication(*script.password, script.salt, script.challenge);
      if (given == nullptr || !given->is_string() || given->as_string() != expected) {
        websocket::close_reason reason;
        reason.code = 4009;
        reason.reason = "Authentication failed.";
        ws.close(reason);
        ws.read(ignored);
        return;
      }
    }
    // Sends an event where the confirmation belongs, then falls silent: the client must not take
    // just any message for op 2.
    if (!script.confirm_identify) {
      json::object event;
      event["eventType"] = "ExitStarted";
      send(ws, 5, event);
      ws.read(ignored);
      return;
    }
    json::object identified;
    identified["negotiatedRpcVersion"] = 1;
    send(ws, 2, identified);

    for (;;) {
      auto request = read(ws);
      if (request.at("op").as_int64() != 6) continue;
      // Unrelated traffic first: the client must wait for its own response.
      json::object event;
      event["eventType"] = "CurrentProgramSceneChanged";
      send(ws, 5, event);
      json::object stranger;
      // A successful response under a foreign id, with an empty input list. A client that takes
      // the first op 7 without comparing ids would conclude that there are no inputs.
      stranger["requestId"] = "00000000-0000-4000-8000-000000000000";
      stranger["requestStatus"] = json::object{{"code", 100}, {"result", true}};
      stranger["responseData"] = json::object{{"inputs", json::array{}}};
      send(ws, 7, stranger);
      send(ws, 7, answer(request));
    }
  }
};

// impl_ is built before the server starts, because the handler uses it from the first connection
// on. A connection is counted before its handshake, so failed attempts count too.
FakeObsServer::FakeObsServer(FakeObsScript script) : impl_(std::make_unique<Impl>(std::move(script))) {
  server_ = std::make_unique<fakes::SerialTcpServer>([this](tcp::socket socket) {
    ++connections_;
    impl_->handle(std::move(socket));
  });
}

// Takes the server down first, while impl_, which its handler uses, still exists.
FakeObsServer::~FakeObsServer() { server_.reset(); }

unsigned short FakeObsServer::port() const { return server_->port(); }

// Returns a copy made under the lock, so the caller can go through it while the server records
// more.
std::vector<json::object> FakeObsServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// Takes no lock itself: received() does, and locking this mutex twice in one thread would
// deadlock. Messages without a requestType, such as identify, are passed over.
std::vector<json::object> FakeObsServer::requests(const std::string& type) const {
  std::vector<json::object> out;
  for (const auto& message : received()) {
    const auto* d = message.at("d").as_object().if_contains("requestType");
    if (d != nullptr && d->as_string() == type) out.push_back(message.at("d").as_object());
  }
  return out;
}

// An unknown input gives an empty object, the same as an input without settings.
json::object FakeObsServer::settings_of(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->script.settings.find(name);
  return found == impl_->script.settings.end() ? json::object{} : found->second;
}

}  // namespace corvane::testing
