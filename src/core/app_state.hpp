// AppState: the one in-memory state of the running program and the operations that
// change it. No operation waits or does I/O of its own: time comes from the Clock,
// saving goes through the Store.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/store.hpp"
#include "core/track.hpp"
#include "util/version.hpp"

namespace corvane::core {

using util::APP_VERSION;

// Confirmation engine constants.
inline constexpr int CONFIRMATIONS_REQUIRED = 3;
inline constexpr int CURRENT_TRACK_CONFIRMATIONS_REQUIRED = 4;
inline constexpr int TRANSITION_CONFIRMATIONS_REQUIRED = 3;
inline constexpr int UNIDENTIFIED_TRACK_MISSES = 3;
inline constexpr int STALE_TRACK_MISSES = 3;
inline constexpr double STALE_TRACK_SECONDS = 24.0;
inline constexpr double SILENCE_SECONDS = 10.0;
inline constexpr double SILENCE_LEVEL = 0.00035;
inline constexpr double RECOGNITION_MATCH_GRACE_SECONDS = 20.0;
inline constexpr std::string_view MANUALLY_CONFIRMED_SOURCES[] = {"discogs", "twitch", "manual"};

inline constexpr std::size_t HISTORY_LIMIT = 200;
inline constexpr std::size_t SAVED_SETS_LIMIT = 100;
inline constexpr std::size_t SAVED_SET_TRACKS_LIMIT = 200;
inline constexpr std::size_t VINYL_LIBRARY_LIMIT = 500;
inline constexpr std::size_t DISPLAY_PRESETS_LIMIT = 20;
inline constexpr std::size_t VISUALIZER_BANDS = 12;

inline constexpr std::string_view DEFAULT_ACCENT = "#53d5fd";
inline constexpr std::string_view DEFAULT_CDJ_GLOW = "#d73aff";

// A monotonic time so long ago that "less than N seconds ago" never holds.
inline constexpr double kNever = -std::numeric_limits<double>::infinity();

struct CandidateEntry {
  double at = 0;
  std::string key;
  Record record;
};

struct TimingSettings {
  std::int64_t switch_delay_seconds = 10;
  std::int64_t minimum_display_seconds = 20;
};

json::object default_display();
json::object default_twitch_status();
json::object default_discogs_status();
// "#" followed by exactly six hexadecimal digits.
bool is_colour(std::string_view text);

class AppState {
 public:
  // `store` may be null: the state then lives in memory only.
  AppState(Clock& clock, Store* store);

  // ---- snapshot (state snapshot and its parts) ----
  json::object public_state() const;
  // The same snapshot as JSON text, built without copying the lists (the polled form).
  std::string public_state_text() const;
  json::object dj_data() const;
  json::object connections() const;
  bool transitioning() const;
  json::object public_display() const;
  json::object public_branding() const;
  void clear_candidates();
  bool track_shown() const;  // the current key is not "id::id"
  std::string current_key() const { return track_key(track); }

  // ---- confirmation engine ----
  bool accept_match(const Record& record);
  bool note_no_match();
  void note_recognized_track(const std::string& key);
  void note_input_level();
  int confirmations_required() const;
  std::int64_t candidate_delay() const;
  std::int64_t seconds_until_switch() const;
  // Forgets the vote in progress but keeps the clocks (new timing settings).
  void drop_vote();

  // ---- corrections, interval and history ----
  void add_to_history(const Record& record);
  void replace_current(const Record& record);
  void hide_mistaken_track();
  bool restore_previous_track();
  void enter_interval(std::string_view status = "Interval mode started by a moderator");
  void mark_unidentified_track(std::string_view status = "Track not identified — saved as ID — ID");
  void retry_recognition();
  void hide_overlay_id();
  void show_overlay_id();
  void apply_manual_correction(std::string_view artist, std::string_view title,
                               std::optional<std::string> artwork, std::string_view source = "manual",
                               const json::object* metadata = nullptr);

  // ---- vinyl library ----
  void remember_vinyl(const Record& record);
  Record match_vinyl(const Record& recognised) const;
  // Removes the entries of that release with exactly this artist and title; false when
  // there were none (nothing changes then).
  bool delete_vinyl(std::int64_t release_id, std::string_view artist, std::string_view title);

  // ---- data file and branding storage ----
  void load_history();
  void save_history();
  bool has_data_file() const { return store_ != nullptr; }
  std::optional<std::filesystem::path> interval_logo_path() const;
  bool interval_logo_present() const;
  // Throws std::runtime_error("Custom branding storage is unavailable") without a data file.
  void save_interval_logo(std::string_view bytes, std::string_view mime);
  // Deletes the logo file if there is one, forgets its type and saves. File-system errors
  // reach the caller, and then nothing has changed.
  void remove_interval_logo();

  Clock& clock() const { return clock_; }
  double now() const { return clock_.monotonic(); }
  std::string utc_text() const { return iso_time(clock_.utc_now()); }

  // ---- fields ----
  Record track;
  std::optional<Record> previous_track;
  std::vector<Record> history;
  std::int64_t next_history_id = 1;
  std::vector<json::object> saved_sets;
  std::int64_t next_set_id = 1;
  std::vector<Record> vinyl_library;
  json::object display = default_display();
  json::array display_presets;
  std::int64_t next_preset_id = 1;
  std::string interval_logo_mime;
  TimingSettings settings;
  bool onboarding_complete = false;

  std::string recognition_provider = "Starting";
  std::string status = "Waiting for audio";
  bool listening = false;
  std::vector<double> visualizer = std::vector<double>(VISUALIZER_BANDS, 0.0);
  double visualizer_updated_at = kNever;
  double input_level = 0.0;
  std::optional<std::int64_t> live_bpm;
  double live_bpm_updated_at = kNever;
  std::string live_key;
  double live_key_updated_at = kNever;
  bool overlay_hidden = false;
  json::object twitch = default_twitch_status();
  // The Discogs client's public status; the server binds it to the one client.
  std::function<json::object()> discogs_status = [] { return default_discogs_status(); };

  std::optional<double> silence_started_at;
  bool waiting_after_silence = false;
  int consecutive_no_matches = 0;
  int current_reconfirmations = 0;
  std::optional<std::string> suppressed_track_key;
  std::set<std::string> rejected_track_keys;
  std::optional<std::string> last_candidate;
  int candidate_count = 0;
  int candidate_streak = 0;
  std::vector<CandidateEntry> candidate_history;
  std::optional<double> candidate_since;
  double track_since = 0;
  double last_current_match_at = 0;
  double last_recognition_match_at = kNever;

 private:
  void load_from(const json::value& document);
  std::string data_file_text() const;

  Clock& clock_;
  Store* store_;
};

}  // namespace corvane::core
