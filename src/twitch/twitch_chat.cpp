// The Twitch client's chat half: background tasks, the chat connection and its commands,
// the status object and the channel's profile picture.
#include "twitch/twitch_chat.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

// g++ 12 misreads the coroutine frames of Asio's awaitable operators as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "net/websocket_client.hpp"
#include "twitch/background.hpp"
#include "twitch/irc_line.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"

namespace corvane::twitch {

namespace {

const util::Logger& twitch_log() {
  static const util::Logger logger("corvane.twitch");
  return logger;
}

// The connection failed in a way that a new attempt may mend.
struct ConnectionFailure : TwitchError {
  // The connection kind is what makes classify() answer retry.
  explicit ConnectionFailure(const std::string& message) : TwitchError(FailureKind::connection, message) {}
};

// `error` must not be null: rethrowing an empty exception_ptr is undefined. The callers test it
// first.
std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

// Sorts a failure into what run() does next. Network and system errors are retried, as are the
// connection and timeout kinds; other kinds, such as unreadable, and unknown exceptions stop the
// chat, so that a lasting fault does not loop.
Outcome classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TwitchError& e) {
    if (e.kind == FailureKind::authorization) return Outcome::authorization;
    if (e.kind == FailureKind::connection || e.kind == FailureKind::timeout) return Outcome::retry;
    return Outcome::other;
  } catch (const net::NetworkError&) {
    return Outcome::retry;
  } catch (const boost::system::system_error&) {
    return Outcome::retry;
  } catch (const std::system_error&) {
    return Outcome::retry;
  } catch (...) {
    return Outcome::other;
  }
}

}  // namespace

TwitchSettings TwitchSettings::from_config(const util::Config& config) {
  TwitchSettings settings;
  settings.client_id = config.twitch_client_id;
  settings.id_url = config.twitch_id_url;
  settings.api_url = config.twitch_api_url;
  settings.chat_url = config.twitch_chat_url;
  return settings;
}

// The timer is built from the member executor_, as the parameter has been moved from by then.
// executor_ must therefore be declared before reply_signal_.
TwitchChat::TwitchChat(asio::any_io_executor executor, TwitchSettings settings, TwitchCallbacks callbacks,
                       std::optional<std::filesystem::path> auth_path)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      auth_path_(std::move(auth_path)),
      reply_signal_(executor_) {}

TwitchChat::~TwitchChat() {
  // Tasks still running hold `this`; the owner stops them first (shutdown), so only
  // finished handles remain here.
  if (stop_event_) stop_event_->trigger();
  if (auth_task_) auth_task_->cancel();
  if (task_) task_->cancel();
}

// Starts `body` as a background task and keeps its handle in `slot`. Overwriting a slot does not
// stop the task it held, so callers stop that one first.
void TwitchChat::spawn(std::string name, std::shared_ptr<Task>& slot,
                        std::function<asio::awaitable<void>(std::shared_ptr<Task>)> body) {
  auto task = std::make_shared<Task>(executor_, std::move(name));
  // Filled before the start, because the body compares itself with the slot when it ends.
  slot = task;
  asio::co_spawn(executor_, body(task),
                 asio::bind_cancellation_slot(task->cancel_signal.slot(), [task](const std::exception_ptr& error) {
                   // Set before `finished` is cancelled, so that whoever this wakes finds the task
                   // done.
                   task->done = true;
                   task->finished.cancel();
                   if (error) {
                     twitch_log().warning(task->name + " ended: " + escape_for_log(message_of(error)));
                   }
                 }));
}

// Sends a full snapshot of the members, not a change. Members must therefore be set or cleared
// before the call, as authorize() does with the user code.
void TwitchChat::publish(const std::string& status, bool connected, bool authorizing) {
  json::object object;
  object["connected"] = connected;
  object["authorizing"] = authorizing;
  object["status"] = status;
  object["channel"] = channel_;
  object["username"] = username_;
  object["last_activity"] = last_activity_;
  object["auth_url"] = auth_url_;
  object["user_code"] = user_code_;
  if (callbacks_.status_changed) callbacks_.status_changed(std::move(object));
}

// A new object instead of a reset one: tasks of an earlier run keep their own signal, which stays
// triggered.
void TwitchChat::new_runtime() { stop_event_ = std::make_shared<StopSignal>(); }

bool TwitchChat::stopping() const { return stop_event_ && stop_event_->set; }

// Stops both tasks and returns when they have ended, except `self`, which would otherwise wait for
// its own end forever.
asio::awaitable<void> TwitchChat::stop_tasks(std::shared_ptr<Task> self) {
  if (stop_event_) stop_event_->trigger();
  std::vector<std::shared_ptr<Task>> taken;
  for (auto* slot : {&auth_task_, &task_}) {
    if (*slot && *slot != self) taken.push_back(*slot);
    // Emptied before the waiting, so an ending task no longer finds itself in the slot and leaves
    // alone whatever is there.
    if (*slot != self) slot->reset();
  }
  // All are cancelled before the first wait, so that they wind down side by side.
  for (auto& task : taken) task->cancel();
  for (auto& task : taken) co_await task->wait();
}

asio::awaitable<void> TwitchChat::startup() {
  // Must come before the spawn, as run() follows stop_event_ without a null test.
  new_runtime();
  if (!load_credentials()) {
    publish("Not connected");
    co_return;
  }
  publish("Restoring Twitch connection…");
  spawn("corvane-twitch-chat", task_, [this](std::shared_ptr<Task> self) { return run(std::move(self)); });
}

asio::awaitable<void> TwitchChat::shutdown() { co_await stop_tasks(); }

asio::awaitable<void> TwitchChat::disconnect() {
  // First tell whatever waits on Twitch that it is out of date, then take the lock.
  ++generation_;
  if (stop_event_) stop_event_->trigger();
  for (auto* task : {auth_task_.get(), task_.get()}) {
    if (task != nullptr) task->cancel();  // a token check in flight lets go of the lock
  }
  auto guard = co_await credentials_lock_.acquire();
  co_await disconnect_locked();
}

// Expects credentials_lock_ to be held. It raises the generation itself because authorize() comes
// here without going through disconnect().
asio::awaitable<void> TwitchChat::disconnect_locked() {
  ++generation_;
  // The tasks have ended before the members are cleared, so none of them can go on with half of
  // the credentials or save them again.
  co_await stop_tasks();
  token_.clear();
  refresh_token_.clear();
  username_.clear();
  auth_url_.clear();
  user_code_.clear();
  channel_.clear();
  replies_.clear();
  forget_credentials();
  publish("Not connected");
}

// Makes one attempt per round and waits between rounds. It ends on a stop, a cancellation or a
// failure that a new attempt cannot mend.
asio::awaitable<void> TwitchChat::run(std::shared_ptr<Task> self) {
  // Holds this run's signal, as stop_event_ may point to a newer one later.
  auto stop = stop_event_;
  ReconnectBackoff backoff;
  net::HttpClient session;
  while (!stop->set) {
    std::exception_ptr failure;
    try {
      co_await attempt(session, backoff);
    } catch (...) {
      failure = std::current_exception();
    }
    // attempt() returns without a failure only when the reader saw the stop signal.
    if (!failure) break;
    auto state = co_await asio::this_coro::cancellation_state;
    // Tested before classify(): a cancellation surfaces as a system error, which would count as a
    // reason to retry.
    if (state.cancelled() != asio::cancellation_type::none) break;
    if (stop->set) break;  // a disconnect or shutdown: whatever failed belongs to the old connection
    std::string message = message_of(failure);
    Outcome outcome = classify(failure);
    if (outcome == Outcome::authorization) {
      twitch_log().warning("Twitch authorization ended: " + escape_for_log(message));
      token_.clear();
      refresh_token_.clear();
      // The file goes too, or the next start would restore an authorization that has ended.
      // Channel and username stay, and still appear in the status.
      forget_credentials();
      publish(message);
      break;
    }
    if (outcome == Outcome::other) {
      twitch_log().warning("Twitch chat disconnected: " + escape_for_log(message));
      publish(message);
      break;
    }
    if (stop->set) break;
    twitch_log().warning("Twitch chat interrupted: " + escape_for_log(message));
    auto retry = backoff.failed(std::chrono::steady_clock::now(), settings_.second);
    publish("Twitch connection interrupted — retrying in " + std::to_string(retry.seconds) + "s");
    std::exception_ptr wait_failure;
    try {
      // A stop also ends this wait; the loop condition then leaves without another attempt.
      co_await stop->wait_until(retry.at);
    } catch (...) {
      wait_failure = std::current_exception();
    }
    if (wait_failure) break;  // cancelled
  }
  // A newer chat task may already be in the slot, and its handle must stay.
  if (task_ == self) task_.reset();
}

// One connection from token check to close. Failures leave as exceptions for run() to sort.
asio::awaitable<void> TwitchChat::attempt(net::HttpClient& session, ReconnectBackoff& backoff) {
  using namespace asio::experimental::awaitable_operators;
  // Comes first because it may replace token_ and username_, which the login lines below send.
  co_await ensure_valid_token(session);
  net::WebSocketOptions options;
  options.heartbeat = settings_.heartbeat;
  net::WebSocketClient ws(executor_, options);
  co_await ws.connect(settings_.chat_url, settings_.request_timeout);
  // Requested ahead of the join, so that the channel's messages carry the tags is_moderator()
  // reads.
  co_await ws.send("CAP REQ :twitch.tv/tags twitch.tv/commands");
  co_await ws.send("PASS oauth:" + token_);
  co_await ws.send("NICK " + username_);
  co_await ws.send("JOIN #" + channel_);
  backoff.joined();
  // "||" waits for one branch to succeed, so the reader reports its failure by value.
  std::exception_ptr failure;
  // Either way the reader ends, it returns normally, which completes the "||" and cancels the
  // sender, whose own loop has no normal end.
  co_await (read_chat(ws, failure) || send_replies(ws));
  // Thrown on only now, when neither branch uses `ws` any longer.
  if (failure) std::rethrow_exception(failure);
  co_await ws.close();
}

// `failure` lives in the frame of attempt(), which stays suspended until this returns.
asio::awaitable<void> TwitchChat::read_chat(net::WebSocketClient& ws, std::exception_ptr& failure) {
  try {
    co_await read_lines(ws);
  } catch (...) {
    failure = std::current_exception();
  }
}

// Reads until stopped and throws once the connection is lost or the login refused. Commands are
// handled in line, so the next message waits until the current one is done.
asio::awaitable<void> TwitchChat::read_lines(net::WebSocketClient& ws) {
  auto stop = stop_event_;
  while (!stop->set) {
    std::optional<std::string> message;
    try {
      // The timeout of a year stands for none; should it pass, the loop just reads again.
      message = co_await ws.receive(std::chrono::hours(24 * 365));
    } catch (const net::TimeoutError&) {
      continue;
    } catch (const net::NetworkError&) {
      message.reset();
    }
    // Tested before the lost connection, so that a close caused by a disconnect is not reported as
    // a failure.
    if (stop->set) break;
    if (!message) throw ConnectionFailure("Twitch closed the chat connection");
    std::string_view rest = *message;
    // One message may carry several lines: "A\r\nB\r\n" gives "A" and "B" and leaves nothing over.
    while (!rest.empty()) {
      std::size_t end = rest.find("\r\n");
      std::string line(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      if (line.empty()) continue;
      if (line.rfind("PING", 0) == 0) {
        // Sends back what followed the word: "PING :abc" is answered by "PONG :abc".
        co_await ws.send("PONG" + line.substr(4));
        continue;
      }
      // Chat messages are viewers' words: only the service's own lines may report the login.
      if (auto chat = parse_privmsg(line)) {
        co_await handle_message(chat->tags, chat->sender, chat->text);
        continue;
      }
      if (is_joined_line(line)) publish("Connected to #" + channel_, true);
      if (is_login_refusal(line)) {
        // The empty token makes the next attempt renew: the connection kind leads to a retry,
        // validate_token() refuses the empty token, and check_token() then uses the refresh token.
        token_.clear();
        throw ConnectionFailure("Twitch chat authorization needs refreshing");
      }
    }
  }
}

// Replies with the same key are queued once: if five viewers ask for !id before the answer is out,
// one goes out, and its age counts from the first request. `text` runs later, so it must not refer
// to the caller's locals.
void TwitchChat::queue_reply(std::string key, std::function<std::string()> text) {
  bool pending = std::any_of(replies_.begin(), replies_.end(), [&key](const auto& reply) { return reply.key == key; });
  if (!pending) replies_.push_back(PendingReply{std::move(key), std::move(text), std::chrono::steady_clock::now()});
  // Wakes send_replies() if it is waiting. If it is busy sending, it looks at the queue again in
  // its next round.
  reply_signal_.cancel();
}

// Calls reply.text() anew each time, so a line shown by queued_replies() can differ from the one
// sent later.
std::string TwitchChat::reply_line(const PendingReply& reply) const {
  return "PRIVMSG #" + channel_ + " :" + chat_line_text(reply.text());
}

std::vector<std::string> TwitchChat::queued_replies() const {
  std::vector<std::string> lines;
  for (const auto& reply : replies_) lines.push_back(reply_line(reply));
  return lines;
}

// Sends queued replies within a sliding window. With a limit of 20 in 30 s, say, the twenty-first
// waits until 30 s after the first. The send times are a member, so the limit also holds across
// reconnects. Each round first drops send times outside the window and replies past their age.
asio::awaitable<void> TwitchChat::send_replies(net::WebSocketClient& ws) {
  using Clock = std::chrono::steady_clock;
  auto window = settings_.reply_window_seconds * settings_.second;
  for (;;) {
    auto now = Clock::now();
    while (!sent_replies_.empty() && sent_replies_.front() + window <= now) sent_replies_.pop_front();
    while (!replies_.empty() && replies_.front().queued_at + settings_.reply_max_age <= now) replies_.pop_front();
    if (replies_.empty()) {
      // With nothing to send it sleeps until queue_reply() cancels the timer.
      reply_signal_.expires_at(Clock::time_point::max());
    } else if (sent_replies_.size() >= settings_.reply_limit) {
      // The oldest send leaves the window at this time and makes room for one more.
      reply_signal_.expires_at(sent_replies_.front() + window);
    } else {
      // A reply that cannot be sent stays queued for the next connection, within its age.
      co_await ws.send(reply_line(replies_.front()));
      // Still the reply just sent: queue_reply() only appends while the send is under way.
      replies_.pop_front();
      sent_replies_.push_back(Clock::now());
      continue;
    }
    // queue_reply() wakes this wait by cancelling the timer, which is no failure, so the error
    // comes back as a value and is ignored.
    co_await reply_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Tells such a wake-up from the end of the task: only the latter marks the coroutine itself as
    // cancelled.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// Ignores ordinary chat. A command is published as activity before the moderator check, so one
// from a viewer without the right shows up too but gets no answer.
asio::awaitable<void> TwitchChat::handle_message(const Tags& tags, std::string sender, std::string text) {
  std::string word;
  Command command = command_of(text, &word);
  if (command == Command::none) co_return;
  last_activity_ = sender + ": " + word;
  publish("Connected to #" + channel_, true);

  if (moderators_only(command) && !is_moderator(tags)) co_return;

  std::string reply;
  switch (command) {
    // Read from the state when sent: a reply that waited tells the track playing then.
    case Command::id:
      // The fixed key merges repeated requests although the text changes with the track.
      queue_reply("!id", [this] { return callbacks_.current_reply(); });
      co_return;
    case Command::previous:
      queue_reply("!idprevious", [this] { return callbacks_.previous_reply(); });
      co_return;
    case Command::help:
      reply = kHelpReply;
      break;
    case Command::correct:
      if (auto correction = parse_correction(text)) {
        co_await callbacks_.correct_track(correction->first, correction->second);
        reply = "Track corrected: " + correction->first + " — " + correction->second;
      } else {
        // The correction could not be read, so the track stays as it is and the sender is told the
        // form.
        reply = kUsageReply;
      }
      break;
    case Command::remove:
      // Awaited before the reply is set, here and in the cases below, so that a callback that
      // throws is not followed by a confirmation.
      co_await callbacks_.hide_track();
      reply = kRemoveReply;
      break;
    case Command::hide:
      co_await callbacks_.hide_overlay();
      reply = kHideReply;
      break;
    case Command::show:
      co_await callbacks_.show_overlay();
      reply = kShowReply;
      break;
    case Command::next:
      co_await callbacks_.enter_interval();
      reply = kNextReply;
      break;
    case Command::refresh:
      co_await callbacks_.retry_recognition();
      reply = kRefreshReply;
      break;
    case Command::none:
      break;
  }
  // The text is its own key: equal confirmations merge, while corrections to two different tracks
  // are both sent. The lambda owns a copy, as this frame is gone when it runs.
  if (!reply.empty()) queue_reply(reply, [reply] { return reply; });
}

// Looks up the channel's user record, then downloads the picture it names. Throws instead of
// returning an empty image when there is no picture address.
asio::awaitable<ProfileImage> TwitchChat::channel_profile_image() {
  if (channel_.empty() || token_.empty()) {
    throw TwitchError(FailureKind::authorization, "Connect Twitch before using its profile picture");
  }
  net::HttpClient session;
  // Must precede the lookup's headers, as a renewal replaces token_.
  co_await ensure_valid_token(session);

  net::HttpRequest lookup;
  lookup.url = net::url_with_query(settings_.api_url + "/helix/users", {{"login", channel_}});
  lookup.headers.emplace_back("Authorization", "Bearer " + token_);
  lookup.headers.emplace_back("Client-Id", settings_.client_id);
  lookup.timeout = settings_.request_timeout;
  auto users = co_await session.request(std::move(lookup));
  std::string picture;
  // An error status leaves `picture` empty and so ends as not_found below.
  if (users.status < 400) {
    boost::system::error_code ec;
    json::value reply = json::parse(users.body, ec);
    if (ec) throw TwitchError(FailureKind::unreadable, "Twitch sent a reply that could not be read");
    const json::value* data = reply.is_object() ? reply.as_object().if_contains("data") : nullptr;
    // Each level is tested before it is opened. An empty list ends as not_found as well.
    if (data != nullptr && data->is_array() && !data->as_array().empty() && data->as_array()[0].is_object()) {
      const auto* url = data->as_array()[0].as_object().if_contains("profile_image_url");
      if (url != nullptr && url->is_string()) picture = std::string(url->as_string());
    }
  }
  if (picture.empty()) {
    throw TwitchError(FailureKind::not_found, "Twitch did not return a profile picture for this channel");
  }

  net::HttpRequest download;
  download.url = picture;
  download.timeout = settings_.request_timeout;
  download.max_body_bytes = kProfileImageLimit;
  net::HttpResponse image;
  try {
    image = co_await session.request(std::move(download));
  } catch (const net::BodyTooLargeError&) {
    // Declared or actual size above the limit: the rest of the body is never read.
    throw TwitchError(FailureKind::invalid_input, "The Twitch profile picture is larger than 3 MB");
  }
  if (image.status >= 400) {
    throw TwitchError(FailureKind::connection, "Twitch profile picture could not be downloaded");
  }
  // Checks the size received as well, so the limit does not rest on the request option alone.
  if (image.body.size() > kProfileImageLimit) {
    throw TwitchError(FailureKind::invalid_input, "The Twitch profile picture is larger than 3 MB");
  }
  std::string type = image.header("Content-Type");
  // Keeps the bare media type: "image/png; charset=x" becomes "image/png". Without a semicolon the
  // whole value is kept.
  type = util::trim(type.substr(0, type.find(';')));
  co_return ProfileImage{std::move(image.body), std::move(type)};
}

}  // namespace corvane::twitch
