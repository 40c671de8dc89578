// A scripted obs-websocket 5 server on 127.0.0.1 for tests: Hello (with or without a
// password), Identify, and the three input requests, recording what the client sent.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/serial_tcp_server.hpp"

namespace corvane::testing {

struct FakeObsScript {
  std::optional<std::string> password;  // set: the Hello asks for authentication
  std::string salt = "DDo3+ogF2u+KtPrcOmuTkfZ4B6d9hIlR6mrmvA7gHBU=";
  std::string challenge = "soMaHln6FopYPp02zPtaKEE0wKgqky2T81FG1rm1NPI=";
  boost::json::array inputs;                               // GetInputList
  std::map<std::string, boost::json::object> settings;     // inputName -> inputSettings
  bool confirm_identify = true;  // false: an event (op 5) comes instead of Identified
  bool silent = false;           // accepts the WebSocket and never says anything
  bool fail_set = false;         // SetInputSettings answers with a failed status
};

class FakeObsServer {
 public:
  explicit FakeObsServer(FakeObsScript script);
  ~FakeObsServer();
  FakeObsServer(const FakeObsServer&) = delete;
  FakeObsServer& operator=(const FakeObsServer&) = delete;

  unsigned short port() const;
  int connections() const { return connections_; }
  // Every message the client sent, in order.
  std::vector<boost::json::object> received() const;
  // The requests of one type, in order.
  std::vector<boost::json::object> requests(const std::string& type) const;
  // A source's settings after the client's changes.
  boost::json::object settings_of(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
  std::unique_ptr<fakes::SerialTcpServer> server_;  // last: its thread uses the rest
};

}  // namespace corvane::testing
