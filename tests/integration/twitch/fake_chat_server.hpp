// A scripted Twitch chat service (IRC over WebSocket) on 127.0.0.1 for tests: each
// connection plays the next session of the script and records the lines it receives.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct ChatSession {
  enum class Kind { play, refuse } kind = Kind::play;
  // Sent, one WebSocket message each, once the client has sent its JOIN line.
  std::vector<std::string> frames;
  bool close_after = false;  // closes after the frames instead of listening on
};

class FakeChatServer {
 public:
  // The last session is repeated for every further connection.
  explicit FakeChatServer(std::vector<ChatSession> script);
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // The lines received on each connection, in order.
  std::vector<std::vector<std::string>> sessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace corvane::testing
