// The state snapshot that GET /api/state returns and most changes answer with.
#include "core/app_state.hpp"
#include "util/json_util.hpp"

namespace corvane::core {

namespace {

// Appends JSON text through one reused serializer: no temporary strings per value.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void value(const json::value& v) {
    serializer_.reset(&v);
    drain();
  }
  void key(std::string_view k) {
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    serializer_.reset(json::string_view(k.data(), k.size()));
    drain();
    out_.push_back(':');
  }
  template <typename Container>
  void newest_first_list(const Container& items) {
    out_.push_back('[');
    bool first = true;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!first) out_.push_back(',');
      first = false;
      serializer_.reset(&*it);
      drain();
    }
    out_.push_back(']');
  }
  void close() { out_ += first_ ? "{}" : "}"; }

 private:
  void drain() { util::drain_serializer(serializer_, out_); }
  std::string& out_;
  json::serializer serializer_;
  bool first_ = true;
};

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
  out["status"] = shown_status();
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

std::string AppState::public_state_text() const {
  // Same keys and values as public_state(), but the big lists are written straight from
  // the stored records instead of being deep-copied first: the overlay polls this.
  std::string out;
  out.reserve(4096 + 800 * (history.size() + vinyl_library.size() + 200 * saved_sets.size()));
  JsonWriter w(out);
  w.key("app_version");
  w.value(json::string(APP_VERSION));
  w.key("track");
  w.value(track);
  w.key("previous_track");
  w.value(previous_track ? json::value(*previous_track) : json::value(nullptr));
  w.key("display");
  w.value(public_display());
  w.key("display_presets");
  w.value(json::array());
  w.key("dj_data");
  w.value(dj_data());
  w.key("branding");
  w.value(public_branding());
  w.key("settings");
  w.value(json::object{{"switch_delay_seconds", settings.switch_delay_seconds},
                       {"minimum_display_seconds", settings.minimum_display_seconds}});
  w.key("recognition_provider");
  w.value(json::string(recognition_provider));
  w.key("status");
  w.value(json::string(shown_status()));
  w.key("listening");
  w.value(listening);
  w.key("transitioning");
  w.value(transitioning());
  w.key("overlay_hidden");
  w.value(overlay_hidden);
  w.key("history");
  w.newest_first_list(history);
  w.key("saved_sets");
  w.newest_first_list(saved_sets);
  w.key("vinyl_library");
  w.newest_first_list(vinyl_library);
  w.key("twitch");
  w.value(twitch);
  w.key("discogs");
  w.value(discogs_status());
  w.key("onboarding_complete");
  w.value(onboarding_complete);
  w.key("connections");
  w.value(connections());
  w.close();
  return out;
}

}  // namespace corvane::core
