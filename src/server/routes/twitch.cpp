// The Twitch endpoints, the Twitch-picture interval logo, and the client's bindings into the state.
#include <system_error>

#include "server/app.hpp"
#include "storage/image_mime.hpp"
#include "twitch/twitch_chat.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

// Both chat replies below go through here, so they read alike: artist first, then a spaced dash
// and the title.
std::string track_line(const core::Record& record) {
  return core::record_text(record, "artist") + " — " + core::record_text(record, "title");
}

// While the state is between tracks, or its key is the "no track" one, the finding reply goes out,
// so a track's text is read only once there is an identified track to name.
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

// `operation` is a plain function pointer, so only lambdas without captures fit. The captures live
// in the returned action and not in the coroutine's frame: the action must stay alive until its
// awaitable has finished, and the state must outlive both.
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
  // The texts are taken by value, so the coroutine's frame owns them however late it runs.
  callbacks.correct_track = [&state](std::string artist, std::string title) -> asio::awaitable<void> {
    state.apply_manual_correction(artist, title, std::nullopt, "twitch");
    co_return;
  };
  // Unlike the /api/track/remove route, this call does not pass `core::RemovedBy::dj`.
  callbacks.hide_track = state_action(state, [](core::AppState& s) { s.hide_mistaken_track(); });
  callbacks.enter_interval = state_action(state, [](core::AppState& s) { s.enter_interval(); });
  callbacks.retry_recognition = state_action(state, [](core::AppState& s) { s.retry_recognition(); });
  callbacks.hide_overlay = state_action(state, [](core::AppState& s) { s.hide_overlay_id(); });
  callbacks.show_overlay = state_action(state, [](core::AppState& s) { s.show_overlay_id(); });
  callbacks.status_changed = [&state](json::object status) { state.set_twitch_status(std::move(status)); };
  // Without a data folder the path stays empty, and the client is still built.
  std::optional<std::filesystem::path> auth_path;
  if (auto folder = app.data_folder()) auth_path = *folder / "twitch-auth.json";
  return std::make_unique<twitch::TwitchChat>(app.io().get_executor(), twitch::TwitchSettings::from_config(app.config()),
                                              std::move(callbacks), auth_path);
}

void add_twitch_routes(Application& app, Router& router) {
  router.add("POST", "/api/twitch/connect", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    co_await app.twitch_chat().authorize(util::text_field(body, "channel"));
    co_return state_response(app);
  });

  router.add("POST", "/api/twitch/disconnect", [&app](Request&) -> asio::awaitable<Response> {
    co_await app.twitch_chat().disconnect();
    co_return state_response(app);
  });

  router.add("POST", "/api/branding/interval-logo/twitch", [&app](Request&) -> asio::awaitable<Response> {
    // Whatever keeps the picture from becoming the logo answers 502: it came from Twitch and
    // could not be used. The token check writes the credentials file, so a data folder the
    // program may not write to shows here as well as when the picture is stored.
    try {
      twitch::ProfileImage image = co_await app.twitch_chat().channel_profile_image();
      // The type is judged from the downloaded bytes, and that same type is handed on when the
      // logo is saved.
      auto mime = storage::image_mime(image.bytes);
      if (!mime) throw core::Refusal(core::RefusalKind::upstream, "Twitch returned an unsupported profile picture format");
      if (!app.state().has_data_file()) {
        throw core::Refusal(core::RefusalKind::upstream, "Custom branding storage is unavailable");
      }
      app.state().save_interval_logo(image.bytes, *mime, "Twitch profile picture saved as the interval logo");
    } catch (const std::system_error& e) {
      // Comparing with `std::errc` matches by meaning, so each platform's own code for a denied
      // write is caught. Just these two become a refusal carrying the system's message.
      if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted) {
        throw core::Refusal(core::RefusalKind::upstream, e.what());
      }
      // A bare `throw` passes on the original exception with its full type, so other system errors
      // are not reported as Twitch's.
      throw;
    }
    co_return state_response(app);
  });
}

}  // namespace corvane::server
