// The Twitch endpoints, the Twitch-picture interval logo, and the client's bindings into the state.
#include <system_error>

#include "server/app.hpp"
#include "storage/image_mime.hpp"
#include "twitch/twitch_chat.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

std::string track_line(const core::Record& record) {
  return core::record_text(record, "artist") + " — " + core::record_text(record, "title");
}

std::string twitch_current_reply(core::AppState& state) {
  if (state.transitioning() || state.current_key() == core::kNoTrackKey) {
    return std::string(twitch::kFindingReply);
  }
  return "Now playing: " + track_line(state.track());
}

std::string twitch_previous_reply(core::AppState& state) {
  if (!state.previous_track()) return std::string(twitch::kNoPreviousReply);
  return "Previous track: " + track_line(*state.previous_track());
}

// The two requests that reach Twitch while the DJ waits for the answer.
enum class TwitchCall { connect, profile_picture };

// The one mapping of Twitch failures to HTTP: connecting answers what the DJ can mend with
// 400; fetching the picture answers Twitch's failures with 502. 0: the failure is unexpected
// here and reaches the server as such (500).
struct FailureStatus {
  twitch::FailureKind kind;
  int connect;
  int profile_picture;
};
constexpr FailureStatus kFailureStatuses[] = {
    {twitch::FailureKind::invalid_input, 400, 502}, {twitch::FailureKind::not_found, 0, 502},
    {twitch::FailureKind::connection, 400, 502},    {twitch::FailureKind::authorization, 0, 502},
    {twitch::FailureKind::timeout, 0, 0},           {twitch::FailureKind::unreadable, 400, 0},
};

int failure_status(twitch::FailureKind kind, TwitchCall call) {
  for (const auto& entry : kFailureStatuses) {
    if (entry.kind == kind) return call == TwitchCall::connect ? entry.connect : entry.profile_picture;
  }
  return 0;
}

// Rethrows the Twitch failure in flight as the refusal `call` answers it with.
[[noreturn]] void answer_twitch_failure(const twitch::TwitchError& error, TwitchCall call) {
  if (int status = failure_status(error.kind, call)) throw HttpError{status, error.what()};
  throw;
}

twitch::Action state_action(core::AppState& state, void (*operation)(core::AppState&)) {
  return [&state, operation]() -> asio::awaitable<void> {
    operation(state);
    co_return;
  };
}

}  // namespace

std::unique_ptr<twitch::TwitchChat> make_twitch_chat(Application& app) {
  core::AppState& state = app.state();
  twitch::TwitchCallbacks callbacks;
  callbacks.current_reply = [&state] { return twitch_current_reply(state); };
  callbacks.previous_reply = [&state] { return twitch_previous_reply(state); };
  callbacks.correct_track = [&state](std::string artist, std::string title) -> asio::awaitable<void> {
    state.apply_manual_correction(artist, title, std::nullopt, "twitch");
    co_return;
  };
  callbacks.hide_track = state_action(state, [](core::AppState& s) { s.hide_mistaken_track(); });
  callbacks.enter_interval = state_action(state, [](core::AppState& s) { s.enter_interval(); });
  callbacks.retry_recognition = state_action(state, [](core::AppState& s) { s.retry_recognition(); });
  callbacks.hide_overlay = state_action(state, [](core::AppState& s) { s.hide_overlay_id(); });
  callbacks.show_overlay = state_action(state, [](core::AppState& s) { s.show_overlay_id(); });
  callbacks.status_changed = [&state](json::object status) { state.set_twitch_status(std::move(status)); };
  std::optional<std::filesystem::path> auth_path;
  if (auto folder = app.data_folder()) auth_path = *folder / "twitch-auth.json";
  return std::make_unique<twitch::TwitchChat>(app.io().get_executor(), twitch::TwitchSettings::from_config(app.config()),
                                              std::move(callbacks), auth_path);
}

void add_twitch_routes(Application& app, Router& router) {
  router.add("POST", "/api/twitch/connect", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    try {
      co_await app.twitch_chat().authorize(util::text_field(body, "channel"));
    } catch (const twitch::TwitchError& e) {
      answer_twitch_failure(e, TwitchCall::connect);
    }
    co_return state_response(app);
  });

  router.add("POST", "/api/twitch/disconnect", [&app](Request&) -> asio::awaitable<Response> {
    co_await app.twitch_chat().disconnect();
    co_return state_response(app);
  });

  router.add("POST", "/api/branding/interval-logo/twitch", [&app](Request&) -> asio::awaitable<Response> {
    try {
      // The token check writes the credentials file, so a data folder the program may not
      // write to shows here as well as when the picture is stored.
      twitch::ProfileImage image = co_await app.twitch_chat().channel_profile_image();
      auto mime = storage::image_mime(image.bytes);
      if (!mime) throw HttpError{502, "Twitch returned an unsupported profile picture format"};
      if (!app.state().has_data_file()) throw HttpError{502, "Custom branding storage is unavailable"};
      app.state().save_interval_logo(image.bytes, *mime, "Twitch profile picture saved as the interval logo");
    } catch (const twitch::TwitchError& e) {
      answer_twitch_failure(e, TwitchCall::profile_picture);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted) {
        throw HttpError{502, e.what()};
      }
      throw;
    }
    co_return state_response(app);
  });
}

}  // namespace corvane::server
