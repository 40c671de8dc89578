// The state snapshot that GET /api/state returns and most changes answer with.
#include "core/app_state.hpp"
#include "util/json_util.hpp"

namespace corvane::core {

namespace {

// The two overloads let newest_first_list() treat plain records and shared pointers to saved sets
// alike.
const json::object& record_of(const json::object& record) { return record; }
const json::object& record_of(const SavedSet& set) { return *set; }

// Appends JSON text through one reused serializer: no temporary strings per value.
class JsonWriter {
 public:
  // Writes one object: each key() is to be followed by one value or list, and close() ends it. The
  // string is held by reference and must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}
  void value(const json::value& v) {
    // The serializer keeps only a pointer, so the text must be drained before this returns: many
    // callers pass temporaries that live just as long as the call.
    serializer_.reset(&v);
    drain();
  }
  void key(std::string_view k) {
    // The first key opens the object and later ones follow a comma, which is why close() has to
    // supply both braces when no key was written.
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
    // Saved sets and other lists written here are walked from the back, so what was added last
    // comes out first. An empty list gives "[]".
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!first) out_.push_back(',');
      first = false;
      serializer_.reset(&record_of(*it));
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

// A saved set without its tracks: what a collapsed set shows.
json::object set_summary(const json::object& set) {
  json::object summary;
  summary.reserve(set.size());
  // Stays 0 when the set has no track list. Every entry of the array counts, whether or not it is
  // an object.
  std::size_t tracks = 0;
  for (const auto& [key, value] : set) {
    if (key == "tracks") {
      if (value.is_array()) tracks = value.get_array().size();
    } else {
      summary.emplace(key, value);
    }
  }
  summary["track_count"] = tracks;
  return summary;
}

json::object revisions_object(const ListRevisions& revisions) {
  return {{"history", revisions.history},
          {"saved_sets", revisions.saved_sets},
          {"vinyl_library", revisions.vinyl_library}};
}

enum class ListsForm { records, revisions, none };

// Writes the snapshot's keys in their order. The lists are written straight from the stored
// records (no deep copy), their revisions in place of them, or nothing.
void write_state(const AppState& state, JsonWriter& w, ListsForm lists) {
  w.key("app_version");
  w.value(json::string(APP_VERSION));
  w.key("track");
  w.value(state.track());
  w.key("previous_track");
  w.value(state.previous_track() ? json::value(*state.previous_track()) : json::value(nullptr));
  w.key("display");
  w.value(state.public_display());
  w.key("display_presets");
  w.value(json::array());
  w.key("dj_data");
  w.value(state.dj_data());
  w.key("branding");
  w.value(state.public_branding());
  w.key("settings");
  w.value(json::object{{"switch_delay_seconds", state.settings().switch_delay_seconds},
                       {"minimum_display_seconds", state.settings().minimum_display_seconds}});
  w.key("recognition_provider");
  w.value(json::string(state.recognition_provider()));
  w.key("status");
  w.value(json::string(state.shown_status()));
  w.key("listening");
  w.value(state.listening());
  w.key("transitioning");
  w.value(state.transitioning());
  w.key("overlay_hidden");
  w.value(state.overlay_hidden());
  if (lists == ListsForm::records) {
    w.key("history");
    w.newest_first_list(state.history());
    w.key("saved_sets");
    w.newest_first_list(state.saved_sets());
    w.key("vinyl_library");
    w.newest_first_list(state.vinyl_library());
  } else if (lists == ListsForm::revisions) {
    // Numbers stand in for the long lists. lists_text() sends the same revisions along with the
    // lists, so a reader can tell from a difference that its copy is out of date.
    w.key("revisions");
    w.value(revisions_object(state.list_revisions()));
    // The control page shows the DJ which track is coming in, to accept or turn down.
    w.key("incoming");
    w.value(state.incoming_view());
  }
  w.key("twitch");
  w.value(state.twitch());
  w.key("discogs");
  w.value(state.discogs_status());
  w.key("onboarding_complete");
  w.value(state.onboarding_complete());
  w.key("connections");
  w.value(state.connections());
  w.close();
}

}  // namespace

json::object AppState::dj_data() const {
  double now_ = now();
  json::object out;
  // A live tempo is shown for less than 12 seconds after its reading: at 11.9 it appears, at 12 it
  // has become null.
  if (readings_.live_bpm && now_ - readings_.live_bpm_updated_at < 12.0) {
    out["bpm"] = *readings_.live_bpm;
  } else {
    out["bpm"] = nullptr;
  }
  // The track's own key wins; the live one fills in only when that is blank and the reading is
  // less than 20 seconds old. With neither, the key is an empty string, not null as for the tempo.
  std::string key = util::trim(util::as_text(util::member(track_, "key")));
  if (key.empty() && now_ - readings_.live_key_updated_at < 20.0) key = util::trim(readings_.live_key);
  out["key"] = key;
  return out;
}

json::object AppState::connections() const {
  bool discogs_connected = util::truthy(util::member(discogs_status(), "connected"));
  bool twitch_connected = util::truthy(util::member(twitch_, "connected"));
  return json::object{{"recognition", listening_ ? "Listening" : "Ready"},
                      {"discogs", discogs_connected ? "Connected" : "Optional"},
                      {"twitch", twitch_connected ? "Connected" : "Optional"},
                      {"obs", "Ready"}};
}

json::value AppState::incoming_view() const {
  const Record* candidate = incoming_candidate();
  if (!candidate) return nullptr;
  return json::object{{"artist", util::member(*candidate, "artist")},
                      {"title", util::member(*candidate, "title")},
                      {"artwork", util::member(*candidate, "artwork")},
                      {"votes", vote_.candidate_count},
                      {"votes_required", confirmations_required()}};
}

// True in three cases: listening with nothing shown, unless the track is marked unidentified;
// waiting after silence, whether listening or not; or a different track gathering votes while one
// is shown. The last needs both the count and the streak at the threshold, so enough votes with
// too short a streak do not count yet.
bool AppState::transitioning() const {
  bool shown = track_shown();
  if (listening_ && !shown && record_text(track_, "source") != "unidentified") return true;
  if (vote_.waiting_after_silence) return true;
  return listening_ && shown && vote_.last_candidate && *vote_.last_candidate != current_key() &&
         vote_.candidate_count >= TRANSITION_CONFIRMATIONS_REQUIRED &&
         vote_.candidate_streak >= TRANSITION_CONFIRMATIONS_REQUIRED;
}

// Parses the finished text instead of building the object separately, so both forms have the same
// content.
json::object AppState::public_state() const { return json::parse(public_state_text()).as_object(); }

std::string AppState::public_state_text() const {
  // An estimate only, to spare the string repeated growth; a longer text still fits. Each saved
  // set is reckoned as 200 records: 15 records and 2 sets make 415, and 4096 + 300 × 415 reserves
  // 128,596 bytes.
  std::size_t records = history_.size() + vinyl_library_.size() + 200 * saved_sets_.size();
  std::string out;
  out.reserve(4096 + 300 * records);
  JsonWriter w(out);
  write_state(*this, w, ListsForm::records);
  return out;
}

std::string AppState::live_state_text() const {
  std::string out;
  out.reserve(4096);
  JsonWriter w(out);
  write_state(*this, w, ListsForm::revisions);
  return out;
}

std::string AppState::lists_text() const {
  std::string out;
  // Sets are reckoned at 200 bytes each here, since their summaries leave out the tracks.
  out.reserve(4096 + 300 * (history_.size() + vinyl_library_.size()) + 200 * saved_sets_.size());
  JsonWriter w(out);
  w.key("history");
  w.newest_first_list(history_);
  w.key("saved_sets");
  // Summaries are new objects, not stored ones, so they are collected and written through value().
  // The reverse walk gives them the same order as newest_first_list().
  json::array summaries;
  summaries.reserve(saved_sets_.size());
  for (auto it = saved_sets_.rbegin(); it != saved_sets_.rend(); ++it) summaries.emplace_back(set_summary(**it));
  w.value(summaries);
  w.key("vinyl_library");
  w.newest_first_list(vinyl_library_);
  w.key("revisions");
  w.value(revisions_object(revisions_));
  w.close();
  return out;
}

std::string AppState::state_text_without_lists() const {
  std::string out;
  out.reserve(4096);
  JsonWriter w(out);
  write_state(*this, w, ListsForm::none);
  return out;
}

}  // namespace corvane::core
