// The Twitch client: device authorization, stored credentials, the chat connection with its
// commands, and the channel's profile picture. Everything runs on one event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/async_lock.hpp"
#include "twitch/chat_commands.hpp"
#include "twitch/reconnect_policy.hpp"
#include "util/config.hpp"

namespace corvane::net {
class HttpClient;
class WebSocketClient;
struct HttpResponse;
}  // namespace corvane::net

namespace corvane::twitch {

namespace asio = boost::asio;
namespace json = boost::json;

enum class FailureKind { invalid_input, not_found, connection, authorization, timeout, unreadable };

// A refusal with a message for the DJ; network failures travel as net::NetworkError.
struct TwitchError : std::runtime_error {
  TwitchError(FailureKind k, const std::string& message) : std::runtime_error(message), kind(k) {}
  FailureKind kind;
};

// A disconnect or a new authorization came while an operation waited on Twitch: what it
// was doing belongs to a connection that no longer exists, so it ends without effect.
struct Superseded : TwitchError {
  Superseded() : TwitchError(FailureKind::connection, "Twitch was disconnected meanwhile") {}
};

inline constexpr std::string_view kScopes = "chat:read chat:edit";
inline constexpr std::size_t kProfileImageLimit = 3'000'000;

struct TwitchSettings {
  std::string client_id;
  std::string id_url = util::service_url::kTwitchId;
  std::string api_url = util::service_url::kTwitchApi;
  std::string chat_url = util::service_url::kTwitchChat;
  // Length of one of the protocol's seconds for the waits (retry delays, device polling
  // and its lifetime, the reply rate window); tests shorten it.
  std::chrono::milliseconds second{1000};
  // Replies per window: Twitch's chat limit for an account that is not a moderator.
  std::size_t reply_limit = 20;
  int reply_window_seconds = 30;
  // A reply that waited longer is dropped: after a raid's "!id" flood, "Now playing" about a
  // track that ended minutes ago would mislead.
  std::chrono::milliseconds reply_max_age{std::chrono::seconds(30)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The chat connection pings this often and counts as dropped when a pong is half of it late.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(25)};

  static TwitchSettings from_config(const util::Config& config);
};

using Action = std::function<asio::awaitable<void>()>;

// The nine callbacks into the state engine, in their order.
struct TwitchCallbacks {
  std::function<std::string()> current_reply;
  std::function<std::string()> previous_reply;
  std::function<asio::awaitable<void>(std::string artist, std::string title)> correct_track;
  Action hide_track;
  Action enter_interval;
  Action retry_recognition;
  Action hide_overlay;
  Action show_overlay;
  std::function<void(json::object)> status_changed;
};

struct ProfileImage {
  std::string bytes;
  std::string content_type;
};

class TwitchChat {
 public:
  TwitchChat(asio::any_io_executor executor, TwitchSettings settings, TwitchCallbacks callbacks,
             std::optional<std::filesystem::path> auth_path);
  ~TwitchChat();
  TwitchChat(const TwitchChat&) = delete;
  TwitchChat& operator=(const TwitchChat&) = delete;

  asio::awaitable<void> startup();
  asio::awaitable<void> shutdown();
  asio::awaitable<void> disconnect();
  asio::awaitable<void> authorize(std::string channel);
  asio::awaitable<ProfileImage> channel_profile_image();

  static std::string clean_channel(std::string_view channel);

  // Read-only views for the server and tests.
  const std::string& channel() const { return channel_; }
  const std::string& username() const { return username_; }
  const std::string& last_activity() const { return last_activity_; }
  bool chat_running() const { return task_ != nullptr; }
  bool authorizing() const { return auth_task_ != nullptr; }
  // Replies not yet sent, as the chat lines they will become.
  std::vector<std::string> queued_replies() const;

  // Acts on one chat message; public so that the commands can be exercised directly.
  asio::awaitable<void> handle_message(const Tags& tags, std::string sender, std::string text);

  struct Task;
  struct StopSignal;

 private:
  // identity and credentials
  asio::awaitable<std::string> validate_token(net::HttpClient& session, std::string token);
  asio::awaitable<void> refresh_access_token(net::HttpClient& session, std::uint64_t generation);
  asio::awaitable<void> ensure_valid_token(net::HttpClient& session);
  asio::awaitable<void> poll_device_authorization(std::shared_ptr<Task> self, std::string device_code,
                                                   DevicePolling polling);
  asio::awaitable<void> check_token(net::HttpClient& session, std::uint64_t generation);
  void save_credentials();
  bool load_credentials();
  void forget_credentials();
  // Ends the caller quietly when a disconnect or a new authorization came while it waited.
  void check_generation(std::uint64_t generation) const;
  asio::awaitable<void> disconnect_locked();
  asio::awaitable<net::HttpResponse> identity_post(net::HttpClient& session, std::string path,
                                                    std::vector<std::pair<std::string, std::string>> form);

  // chat
  void publish(const std::string& status, bool connected = false, bool authorizing = false);
  void new_runtime();
  bool stopping() const;
  asio::awaitable<void> stop_tasks(std::shared_ptr<Task> self = nullptr);
  asio::awaitable<void> run(std::shared_ptr<Task> self);
  asio::awaitable<void> attempt(net::HttpClient& session, ReconnectBackoff& backoff);
  asio::awaitable<void> read_chat(net::WebSocketClient& ws, std::exception_ptr& failure);
  asio::awaitable<void> read_lines(net::WebSocketClient& ws);
  asio::awaitable<void> send_replies(net::WebSocketClient& ws);
  struct PendingReply {
    std::string key;                    // identical pending replies share it and merge
    std::function<std::string()> text;  // built when the reply is sent, from the state then
    std::chrono::steady_clock::time_point queued_at;
  };
  void queue_reply(std::string key, std::function<std::string()> text);
  std::string reply_line(const PendingReply& reply) const;
  // Registers the task in `slot` before starting it: it may run to its end at once.
  void spawn(std::string name, std::shared_ptr<Task>& slot,
              std::function<asio::awaitable<void>(std::shared_ptr<Task>)> body);

  asio::any_io_executor executor_;
  TwitchSettings settings_;
  TwitchCallbacks callbacks_;

  // The account, the channel and the device authorization in progress.
  std::string channel_;
  std::string username_;
  std::string token_;
  std::string refresh_token_;
  std::string auth_url_;
  std::string user_code_;
  std::string last_activity_;
  std::optional<std::filesystem::path> auth_path_;

  // Held around authorize, disconnect and every token check or renewal: two renewals with
  // one refresh token, or a disconnect in the middle of an authorization, cannot interleave.
  net::AsyncLock credentials_lock_;
  // Counts disconnects and authorizations; a coroutine that waited compares it afterwards.
  std::uint64_t generation_ = 0;

  std::shared_ptr<Task> auth_task_;
  std::shared_ptr<Task> task_;
  std::shared_ptr<StopSignal> stop_event_;
  // Replies wait here until the account's chat rate allows them, for at most reply_max_age.
  std::deque<PendingReply> replies_;
  std::deque<std::chrono::steady_clock::time_point> sent_replies_;
  asio::steady_timer reply_signal_;
};

}  // namespace corvane::twitch
