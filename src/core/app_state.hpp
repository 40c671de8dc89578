// AppState: the one in-memory state of the running program and the operations that
// change it. No operation waits or does I/O of its own: time comes from the Clock,
// saving goes through the Store.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/refusal.hpp"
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

// How long a one-click removal (a wrong ID, a history entry) can be undone.
inline constexpr double UNDO_SECONDS = 30.0;

inline constexpr std::size_t HISTORY_LIMIT = 200;
inline constexpr std::size_t SAVED_SETS_LIMIT = 100;
inline constexpr std::size_t SAVED_SET_TRACKS_LIMIT = 200;
inline constexpr std::size_t SET_NAME_LIMIT = 100;  // code points
inline constexpr std::size_t VINYL_LIBRARY_LIMIT = 500;
inline constexpr std::size_t DISPLAY_PRESETS_LIMIT = 20;
inline constexpr std::size_t VISUALIZER_BANDS = 12;

inline constexpr std::size_t PRESET_NAME_LIMIT = 60;  // code points
inline constexpr std::int64_t SWITCH_DELAY_MAX_SECONDS = 120;
inline constexpr std::int64_t MINIMUM_DISPLAY_MAX_SECONDS = 300;

// The overlay's display choices.
inline constexpr std::string_view DISPLAY_LAYOUTS[] = {"sleeve", "artwork", "text"};
inline constexpr std::string_view INTERVAL_VISUALS[] = {"vinyl", "cdj"};
inline constexpr std::string_view OVERLAY_THEMES[] = {"club_neon", "deep_space", "minimal", "future_hud", "standard"};

// Shown instead of the status line while saving is off (see `saving_off`).
inline constexpr std::string_view SAVING_OFF_STATUS =
    "Saving is off: the data file could not be read and no copy of it could be kept. Free disk space or fix "
    "the data folder's permissions; saving resumes with the next change once a copy is kept.";
// Shown instead of the status line while the data folder cannot be used (see `folder_off`).
inline constexpr std::string_view FOLDER_OFF_STATUS =
    "Saving is off: the data folder could not be created or opened. Changes are kept while the program runs; "
    "fix the folder's permissions or free disk space and saving resumes with the next change.";

inline constexpr std::string_view DEFAULT_ACCENT = "#53d5fd";
inline constexpr std::string_view DEFAULT_CDJ_GLOW = "#d73aff";

// A monotonic time so long ago that "less than N seconds ago" never holds.
inline constexpr double kNever = -std::numeric_limits<double>::infinity();

// Who took a wrong ID off the overlay: a moderator from the chat, or the DJ on the control page.
enum class RemovedBy { moderator, dj };

// What the last one-click removal took away, kept for UNDO_SECONDS so that it can be undone.
struct Removal {
  enum class Kind { wrong_id, history_entry };
  Kind kind = Kind::wrong_id;
  double at = 0;
  Record record;  // the removed track, or the removed history entry
  // A wrong ID: its history entry when it had one, the placeholder put on air in its place,
  // and the ignored keys as they were before.
  std::optional<Record> entry;
  Record left_on_air;
  bool key_was_rejected = false;
  std::optional<std::string> suppressed_before;
};

struct CandidateEntry {
  double at = 0;
  std::string key;
  Record record;
  // When the key's run of votes in the list began: the first of its samples still counted,
  // even once the cap has pushed that sample itself out.
  double first_vote_at = 0;
};

// The display and timing defaults: the one table that the engine, the display routes and,
// through the snapshot, the pages read.
struct TimingSettings {
  std::int64_t switch_delay_seconds = 10;
  std::int64_t minimum_display_seconds = 20;
};
inline constexpr TimingSettings TIMING_DEFAULTS{};

struct DisplayDefaults {
  std::string_view layout = "sleeve";
  std::string_view accent = DEFAULT_ACCENT;
  bool equalizer = true;
  std::string_view interval_visual = "cdj";
  std::string_view cdj_glow = DEFAULT_CDJ_GLOW;
  std::string_view theme = "standard";
  bool show_dj_data = false;
};
// What a fresh state shows.
inline constexpr DisplayDefaults DISPLAY_DEFAULTS{};
// What a display request resets the fields it leaves out to: a request is a complete
// setting. The interval picture resets to the vinyl record, the control page's first choice,
// while a fresh state starts on the CDJ.
inline constexpr DisplayDefaults DISPLAY_REQUEST_DEFAULTS{.interval_visual = "vinyl"};

// A chosen track of a Discogs release: what it writes into a record.
struct ReleaseTrack {
  std::string artist;
  std::string title;
  std::optional<std::string> artwork;  // only a usable cover; none keeps a stored one
  json::object metadata;               // the five discogs_* keys
};

// Where a release is applied: the current track, a history entry or a saved-set track.
struct ApplyTarget {
  enum class Kind { current, history, saved } kind = Kind::current;
  RecordId history_id;
  RecordId set_id;
  RecordId track_id;
};

json::object default_display();
json::object default_twitch_status();
json::object default_discogs_status();
// "#" followed by exactly six hexadecimal digits.
bool is_colour(std::string_view text);
// Whether `value` is one of `choices` (DISPLAY_LAYOUTS and the like).
bool is_one_of(std::string_view value, std::span<const std::string_view> choices);

// A saved set is shared read-only: a save in progress keeps the version it was given while
// an edit replaces the set with a changed copy.
using SavedSet = std::shared_ptr<const json::object>;
// The records of a saved set's track list, in order; a set stored without one has none.
std::vector<const Record*> set_tracks(const json::object& set);

// Numbers that move on whenever a list changes, and only then. They start from the time the
// program started, so a page that saw the lists of an earlier run never takes them for current.
struct ListRevisions {
  std::int64_t history = 0;
  std::int64_t saved_sets = 0;
  std::int64_t vinyl_library = 0;
};

// Everything the data file holds, copied so that it can be written off the event loop.
struct DataFileContent {
  std::int64_t next_history_id = 1;
  std::int64_t next_set_id = 1;
  std::vector<Record> history;
  std::vector<SavedSet> saved_sets;
  std::vector<Record> vinyl_library;
  bool onboarding_complete = false;
  json::object display;
  TimingSettings settings;
  std::string interval_logo_mime;
  std::int64_t next_preset_id = 1;
  json::array display_presets;
};

// The data file's text: indented JSON, written straight from the records.
std::string data_file_text(const DataFileContent& content);
// The same text in place of what `out` held, reusing its memory.
void data_file_text_into(const DataFileContent& content, std::string& out);

// Takes the data file's content to be written later, off the caller's thread.
class SaveSink {
 public:
  virtual ~SaveSink() = default;
  virtual void submit(DataFileContent content) = 0;
};

// The control page's level readings, as the overlay and the pages show them.
struct LiveReadings {
  std::vector<double> visualizer = std::vector<double>(VISUALIZER_BANDS, 0.0);
  double visualizer_updated_at = kNever;
  double input_level = 0.0;
  std::optional<std::int64_t> live_bpm;
  double live_bpm_updated_at = kNever;
  std::string live_key;
  double live_key_updated_at = kNever;
};

// The vote over recognised samples and the clocks that end a track (misses, silence).
struct Confirmation {
  std::optional<double> silence_started_at;
  bool waiting_after_silence = false;
  int consecutive_no_matches = 0;
  int current_reconfirmations = 0;
  // The track that ended or was replaced: hearing it again starts nothing new.
  std::optional<std::string> suppressed_track_key;
  // Tracks the DJ removed as wrong: ignored until recognition is retried.
  std::set<std::string> rejected_track_keys;
  std::optional<std::string> last_candidate;
  int candidate_count = 0;
  int candidate_streak = 0;
  std::vector<CandidateEntry> candidate_history;
  std::optional<double> candidate_since;
  double track_since = 0;
  double last_current_match_at = 0;
  double last_recognition_match_at = kNever;
};

// One level reading from the control page's audio.
struct LevelReading {
  std::vector<double> bands;  // VISUALIZER_BANDS values; clamped to 0..1 when stored
  double level = 0.0;         // clamped to 0..1 when stored
  // Absent: the tempo stays as it is; null: forgotten; a number: rounded, kept only within
  // 60..200 BPM.
  std::optional<std::optional<double>> bpm;
  // Absent: the key stays as it is; empty: forgotten; otherwise its first 32 code points.
  std::optional<std::string> key;
};

// What became of a track the recognition service named.
struct MatchOutcome {
  Record record;  // as heard, with its source, time and what the vinyl library adds
  bool changed = false;  // it went on air
};

// A complete overlay display setting as the DJ chose it.
struct DisplayChoice {
  std::string layout;
  std::string accent;
  bool equalizer = true;
  std::string interval_visual;
  std::string cdj_glow;
  std::string theme;
  bool show_dj_data = false;
};

class AppState {
 public:
  // `store` may be null: the state then lives in memory only.
  AppState(Clock& clock, Store* store);

  // ---- snapshot (state snapshot and its parts) ----
  // The snapshot as JSON text, written straight from the stored records; the one writer of
  // its keys.
  std::string public_state_text() const;
  // The same snapshot read back as an object.
  json::object public_state() const;
  // The snapshot without the three lists, with their revisions instead: what the pages poll.
  std::string live_state_text() const;
  // The snapshot's text apart from the lists: with the lists' revisions it decides the
  // whole snapshot's bytes.
  std::string state_text_without_lists() const;
  // The three lists for the control page, each saved set as its summary (its fields with
  // `track_count` in place of `tracks`), with the lists' revisions: a year of sets costs a
  // few kilobytes until one is opened.
  std::string lists_text() const;
  json::object dj_data() const;
  json::object connections() const;
  bool transitioning() const;
  // The incoming candidate as the live view carries it: artist, title, artwork and its votes.
  json::value incoming_view() const;
  json::object public_display() const;
  json::object public_branding() const;
  void clear_candidates();
  bool track_shown() const;  // the current key is not "id::id"
  std::string current_key() const { return track_key(track_); }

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
  // The track the vote is confirming (its newest sample), or null while none is coming in.
  const Record* incoming_candidate() const;
  // The DJ takes the incoming track on air at once, as a correction by hand would.
  void accept_incoming_track();
  // The DJ turns the incoming track down: its vote is dropped and it stays ignored, as a
  // removed wrong ID is, until recognition is retried.
  void reject_incoming_track();
  // The listening pipeline found the current track in audio from before its first vote:
  // moves its history entry's `started_at` back to that moment (monotonic seconds). Only
  // ever earlier, and only while the last entry is the current track's.
  void note_track_heard_since(double monotonic_at);

  // ---- listening and recognition (listening.cpp) ----
  // Listening on or off; the status line says which.
  void set_listening(bool on);
  // Stores a reading (it must hold VISUALIZER_BANDS bands) and watches for silence.
  void note_reading(const LevelReading& reading);
  // A sample is being identified.
  void begin_recognition();
  enum class RecognitionFailure { timed_out, error };
  void note_recognition_failure(RecognitionFailure failure);
  // The service found nothing in the sample: counts the miss and sets the status line.
  void note_miss();
  // The service named a track: votes for it and sets the status line.
  MatchOutcome note_match(Record heard);
  // The audio named a track that the DJ software (`witness`, its code name; `label`, the
  // name the DJ reads) names too: `named` carries the software's artist and title. Two
  // independent witnesses agreeing need no further votes: it goes on air at once, unless the
  // DJ removed it, it ended, or the track on air has not had its minimum time (then it
  // counts as any sample would). The history keeps who named it (`named_by`).
  MatchOutcome note_witnessed_match(Record named, std::string_view witness, std::string_view label);

  // ---- corrections, interval and history ----
  // `started_at`: when the track was first heard, when the caller knows it (ISO text).
  void add_to_history(const Record& record, std::optional<std::string> started_at = std::nullopt);
  void replace_current(const Record& record, std::optional<std::string> started_at = std::nullopt);
  // The status line names a moderator only when one removed the ID from the chat.
  void hide_mistaken_track(RemovedBy by = RemovedBy::moderator);
  // Refuses (conflict) when there is no previous track; the status line then says so.
  void restore_previous_track();
  void enter_interval(std::string_view status = "Interval mode started by a moderator");
  void mark_unidentified_track(std::string_view status = "Track not identified — saved as ID — ID");
  void retry_recognition();
  void hide_overlay_id();
  void show_overlay_id();
  // Puts back what the last "Remove wrong ID" or history "Delete" took away, within
  // UNDO_SECONDS and while nothing has taken its place.
  void undo_removal();
  void apply_manual_correction(std::string_view artist, std::string_view title,
                               std::optional<std::string> artwork, std::string_view source = "manual",
                               const json::object* metadata = nullptr);
  // The DJ's own entry of the current track: refuses a missing artist or title; an empty
  // artwork address means none.
  void correct_current_by_hand(std::string_view artist, std::string_view title, std::string_view artwork);

  // ---- history and saved sets (library.cpp) ----
  // Each checks its input in a fixed order and throws Refusal before changing anything;
  // on success it sets the status and saves.
  void clear_history();
  void correct_history_entry(RecordId id, std::string_view artist, std::string_view title);
  void delete_history_entry(RecordId id);
  // Files the history away under `name` (cut to SET_NAME_LIMIT) and starts a new one.
  void save_set(std::string_view name);
  void rename_set(RecordId set_id, std::string_view name);
  void delete_set(RecordId set_id);
  void correct_saved_track(RecordId set_id, RecordId track_id, std::string_view artist, std::string_view title);
  void delete_saved_track(RecordId set_id, RecordId track_id);
  // The saved set with this id; refuses a missing id or a set that is gone.
  const json::object& saved_set(RecordId set_id) const;
  // Writes the release's track into the target and remembers it in the vinyl library.
  void apply_release_to(const ApplyTarget& target, const ReleaseTrack& release);

  // The one lookup of a history entry and of a saved set: null when gone.
  const Record* find_history_entry(std::int64_t id) const;
  const json::object* find_saved_set(std::int64_t set_id) const;

  // ---- the lists ----
  const std::vector<Record>& history() const { return history_; }
  const std::vector<SavedSet>& saved_sets() const { return saved_sets_; }
  const std::vector<Record>& vinyl_library() const { return vinyl_library_; }
  // The history's entries in order, as the exports list them.
  std::vector<const Record*> history_entries() const;
  const ListRevisions& list_revisions() const { return revisions_; }

  // ---- display and timing settings (display.cpp) ----
  // Checks every choice, then stores all but the theme (themes are switched off) and saves.
  void set_display(const DisplayChoice& choice);
  // Refuses values outside 0..SWITCH_DELAY_MAX_SECONDS and 0..MINIMUM_DISPLAY_MAX_SECONDS;
  // otherwise stores them, forgets the vote in progress and saves.
  void set_timing(TimingSettings timing);

  // ---- vinyl library ----
  void remember_vinyl(const Record& record);
  Record match_vinyl(const Record& recognised) const;
  // Removes the entries of that release with exactly this artist and title; false when
  // there were none (nothing changes then).
  bool delete_vinyl(std::int64_t release_id, std::string_view artist, std::string_view title);

  // ---- data file and branding storage ----
  void load_history();
  // Saves through the sink when there is one (written later, off the caller's thread),
  // otherwise writes the data file before returning.
  void save_history();
  void set_save_sink(SaveSink* sink) { save_sink_ = sink; }
  DataFileContent data_file_content() const;
  // Copies the content once and lets it go, on the thread that will save: the first change
  // then reuses that memory instead of faulting in fresh pages (milliseconds on a virtual
  // machine) while a request waits. Call it on the event loop, after the heap was trimmed.
  void warm_up_saving() const;
  bool has_data_file() const { return store_ != nullptr; }
  std::optional<std::filesystem::path> interval_logo_path() const;
  bool interval_logo_present() const;
  // Throws std::runtime_error("Custom branding storage is unavailable") without a data file.
  // Sets `new_status` once the logo is stored.
  void save_interval_logo(std::string_view bytes, std::string_view mime,
                          std::string_view new_status = "Custom interval logo saved");
  // Deletes the logo file if there is one, forgets its type and saves. File-system errors
  // reach the caller, and then nothing has changed.
  void remove_interval_logo();
  void complete_onboarding();
  // The Twitch client's public status, as it publishes it.
  void set_twitch_status(json::object published) { twitch_ = std::move(published); }

  Clock& clock() const { return clock_; }
  double now() const { return clock_.monotonic(); }
  std::string utc_text() const { return iso_time(clock_.utc_now()); }

  // ---- the published state, read-only outside the engine ----
  const Record& track() const { return track_; }
  const std::optional<Record>& previous_track() const { return previous_track_; }
  std::int64_t next_history_id() const { return next_history_id_; }
  std::int64_t next_set_id() const { return next_set_id_; }
  const json::object& display() const { return display_; }
  const json::array& display_presets() const { return display_presets_; }
  std::int64_t next_preset_id() const { return next_preset_id_; }
  const std::string& interval_logo_mime() const { return interval_logo_mime_; }
  const TimingSettings& settings() const { return settings_; }
  bool onboarding_complete() const { return onboarding_complete_; }
  const std::string& recognition_provider() const { return recognition_provider_; }
  // The status line as the engine last set it; `shown_status()` is what the pages show.
  const std::string& status() const { return status_; }
  bool listening() const { return listening_; }
  // The data file could not be read in full and the copy aside failed: a save would replace
  // the only copy of the DJ's data, so saves wait until a copy is kept.
  bool saving_off() const { return saving_off_; }
  // The data folder could not be created or taken at start: the program serves all the
  // same, and each save first asks for the folder again.
  void start_without_folder(std::string_view reason);
  bool folder_off() const { return folder_off_; }
  // The status line as shown: the saving warning while saving is off.
  std::string_view shown_status() const {
    if (saving_off_) return SAVING_OFF_STATUS;
    return folder_off_ ? FOLDER_OFF_STATUS : std::string_view(status_);
  }
  bool overlay_hidden() const { return overlay_hidden_; }
  const json::object& twitch() const { return twitch_; }
  json::object discogs_status() const { return discogs_status_(); }
  const LiveReadings& readings() const { return readings_; }
  const Confirmation& confirmation() const { return vote_; }

  // ---- what the rest of the program tells the engine ----
  // The name of the recognition provider in use, for the diagnostics.
  void set_recognition_provider(std::string name) { recognition_provider_ = std::move(name); }
  // The Discogs client's public status, read whenever the snapshot is built.
  void bind_discogs_status(std::function<json::object()> status) { discogs_status_ = std::move(status); }

 private:
  // Tests set up states that only long runs of operations would reach.
  friend struct AppStateTestAccess;

  // A confirmed track goes on air (`started_at`: when it was first heard).
  void switch_to(const Record& incoming, const std::string& started_at);
  // The status line after a sample of `key` was counted.
  void set_match_status(const std::string& key, bool changed);
  // Changeable access counts as a change: the list's revision moves on.
  std::vector<Record>& edit_history();
  std::vector<SavedSet>& edit_saved_sets();
  std::vector<Record>& edit_vinyl_library();
  void load_from(const json::value& document);
  bool keep_copy_of_unreadable_file();
  // Returns whether the data folder can be written now.
  bool take_data_folder();
  Record* edit_history_entry(std::int64_t id);
  // The saved set with this id, replaced by a copy that may be changed: null when gone.
  json::object* edit_saved_set(std::int64_t set_id);
  json::object* edit_saved_track(std::int64_t set_id, std::int64_t track_id);

  Clock& clock_;
  Store* store_;
  SaveSink* save_sink_ = nullptr;

  Record track_;
  std::optional<Record> previous_track_;
  std::int64_t next_history_id_ = 1;
  std::int64_t next_set_id_ = 1;
  json::object display_ = default_display();
  json::array display_presets_;
  std::int64_t next_preset_id_ = 1;
  std::string interval_logo_mime_;
  TimingSettings settings_;
  bool onboarding_complete_ = false;
  std::string recognition_provider_ = "Starting";
  std::string status_ = "Waiting for audio";
  bool listening_ = false;
  bool saving_off_ = false;
  bool folder_off_ = false;
  bool overlay_hidden_ = false;
  json::object twitch_ = default_twitch_status();
  std::function<json::object()> discogs_status_ = [] { return default_discogs_status(); };
  LiveReadings readings_;
  Confirmation vote_;
  // What the last one-click removal took away, while it can still be undone.
  std::optional<Removal> last_removal_;
  std::vector<Record> history_;
  std::vector<SavedSet> saved_sets_;
  std::vector<Record> vinyl_library_;
  ListRevisions revisions_;
};

}  // namespace corvane::core
