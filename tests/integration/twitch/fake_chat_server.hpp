// A scripted Twitch chat service (IRC over WebSocket) on 127.0.0.1 for tests: each
// connection plays the next session of the script and records the lines it receives.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/serial_tcp_server.hpp"

namespace corvane::testing {

struct ChatSession {
  enum class Kind { play, refuse } kind = Kind::play;
  // Sent, one WebSocket message each, once the client has sent its JOIN line.
  std::vector<std::string> frames;
  bool close_after = false;  // closes after the frames instead of listening on
  bool deaf = false;         // after the frames, takes in bytes but answers no ping
};

// With these files the server speaks TLS (wss://) with the given certificate and key.
struct ChatTls {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class FakeChatServer {
 public:
  // The last session is repeated for every further connection.
  explicit FakeChatServer(std::vector<ChatSession> script, std::optional<ChatTls> tls = std::nullopt);
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // ws://127.0.0.1:<port>, or wss://localhost:<port> with TLS: the name its certificate holds.
  std::string url() const;
  unsigned short port() const;
  int connections() const { return connections_; }
  // The lines received on each connection, in order.
  std::vector<std::vector<std::string>> sessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
  bool secure_ = false;
  std::unique_ptr<fakes::SerialTcpServer> server_;  // last: its thread uses the rest
};

}  // namespace corvane::testing
