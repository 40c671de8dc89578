// The state snapshot that GET /api/state returns and most changes answer with.
#include "core/app_state.hpp"
#include "util/json_util.hpp"

namespace corvane::core {

namespace {

template <typename Container>
json::array newest_first(const Container& items) {
  json::array out;
  out.reserve(items.size());
  for (auto it = items.rbegin(); it != items.rend(); ++it) out.emplace_back(*it);
  return out;
}

}  // namespace

json::object AppState::dj_data() const {
  double now_ = now();
  json::object out;
  if (live_bpm && now_ - live_bpm_updated_at < 12.0) {
    out["bpm"] = *live_bpm;
  } else {
    out["bpm"] = nullptr;
  }
  std::string key = util::trim(util::as_text(util::member(track, "key")));
  if (key.empty() && now_ - live_key_updated_at < 20.0) key = util::trim(live_key);
  out["key"] = key;
  return out;
}

json::object AppState::connections() const {
  bool discogs_connected = util::truthy(util::member(discogs_status(), "connected"));
  bool twitch_connected = util::truthy(util::member(twitch, "connected"));
  return json::object{{"recognition", listening ? "Listening" : "Ready"},
                      {"discogs", discogs_connected ? "Connected" : "Optional"},
                      {"twitch", twitch_connected ? "Connected" : "Optional"},
                      {"obs", "Ready"}};
}

bool AppState::transitioning() const {
  bool shown = track_shown();
  if (listening && !shown && record_text(track, "source") != "unidentified") return true;
  if (waiting_after_silence) return true;
  return listening && shown && last_candidate && *last_candidate != current_key() &&
         candidate_count >= TRANSITION_CONFIRMATIONS_REQUIRED &&
         candidate_streak >= TRANSITION_CONFIRMATIONS_REQUIRED;
}

json::object AppState::public_state() const {
  json::object out;
  out.reserve(20);
  out["app_version"] = APP_VERSION;
  out["track"] = track;
  out["previous_track"] = previous_track ? json::value(*previous_track) : json::value(nullptr);
  out["display"] = public_display();
  out["display_presets"] = json::array();
  out["dj_data"] = dj_data();
  out["branding"] = public_branding();
  out["settings"] = json::object{{"switch_delay_seconds", settings.switch_delay_seconds},
                                 {"minimum_display_seconds", settings.minimum_display_seconds}};
  out["recognition_provider"] = recognition_provider;
  out["status"] = status;
  out["listening"] = listening;
  out["transitioning"] = transitioning();
  out["overlay_hidden"] = overlay_hidden;
  out["history"] = newest_first(history);
  out["saved_sets"] = newest_first(saved_sets);
  out["vinyl_library"] = newest_first(vinyl_library);
  out["twitch"] = twitch;
  out["discogs"] = discogs_status();
  out["onboarding_complete"] = onboarding_complete;
  out["connections"] = connections();
  return out;
}

}  // namespace corvane::core
