// Reading and writing the data file: every list bounded, every field checked on reading,
// the whole file rewritten after each change.
#include <stdexcept>

#include "core/app_state.hpp"
#include "core/bounds.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"

namespace corvane::core {

namespace {

using util::member;
using util::truthy;

// A fault that stops reading; its text is the reason logged.
struct ReadFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The logo types read_branding accepts; any other text leaves the current type unchanged.
constexpr std::string_view kImageTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

// Deeper than anything the program writes (a saved set's track value sits five levels
// down, and its own members at most RECORD_VALUE_LEVELS more), so what it writes it reads.
constexpr std::size_t kReadDepth = 64;

// The bound applies on both sides of zero. A throw here ends the whole reading, since nothing
// catches it before load_history.
std::int64_t whole_or_fault(const json::value& value, std::string_view what, std::int64_t largest = LARGEST_ID) {
  auto number = util::whole_number(value);
  if (!number) throw ReadFault(std::string(what) + " must be a whole number");
  if (*number > largest || *number < -largest) throw ReadFault(std::string(what) + " is out of range");
  return *number;
}

// A stored record as kept in memory: every member in a form the file can hold again, and
// free texts within their limits.
Record kept_record(const json::object& stored) {
  Record copy;
  copy.reserve(stored.size());
  for (const auto& item : stored) copy[item.key()] = util::storable(item.value(), RECORD_VALUE_LEVELS);
  bound_texts(copy);
  return copy;
}

// Raises `counter` to the stored value of `key` when present.
void raise_counter(const json::object& document, std::string_view key, std::int64_t& counter) {
  auto it = document.find(key);
  if (it == document.end()) return;
  // Taking the larger value means a stored counter can never fall behind ids already read: if the
  // entries raised it to 41 and the file says 30, it stays 41.
  counter = std::max(counter, whole_or_fault(it->value(), key, LARGEST_COUNTER));
}

// Walks only the last `limit` items in their stored order, and `take` decides whether to append
// each one. Skipped items are not made up for by older ones: of 12 items with a limit of 10 the
// first two are never looked at, and if three of the rest are skipped, 7 remain.
template <typename T>
std::vector<T> last_items(const json::array& items, std::size_t limit, auto&& take) {
  std::vector<T> out;
  std::size_t start = items.size() > limit ? items.size() - limit : 0;
  for (std::size_t i = start; i < items.size(); ++i) take(items[i], out);
  return out;
}

// The history rules, shared by saved-set tracks: keeps playable entries and numbers them.
std::vector<Record> clean_entries(const json::array& items, std::size_t limit, std::int64_t& next_id) {
  // Ids missing from the file are given out as the list is read, so the outcome depends on the
  // order of the items. `next_id` belongs to the caller and carries on into the next list.
  return last_items<Record>(items, limit, [&](const json::value& item, std::vector<Record>& out) {
    if (!item.is_object()) return;
    const auto& entry = item.get_object();
    const auto& artist = member(entry, "artist");
    const auto& title = member(entry, "title");
    // A non-empty artist or title of the wrong type is a fault that stops the reading, while a
    // missing or empty one only drops this entry below.
    if ((truthy(artist) && !artist.is_string()) || (truthy(title) && !title.is_string())) {
      throw ReadFault("Track artist and title must be text");
    }
    if (!truthy(artist) || !truthy(title)) return;
    // The same test as in add_to_history: a record without a key needs the source "unidentified".
    if (track_key(entry) == kNoTrackKey && record_text(entry, "source") != "unidentified") return;
    Record copy = kept_record(entry);
    auto id_it = entry.find("id");
    // An id in the file is kept once checked. Only an entry without one gets a new id, tested
    // against the entries of this list taken so far.
    std::int64_t id = id_it != entry.end() ? whole_or_fault(id_it->value(), "Track id") : take_id(next_id, [&](std::int64_t id) {
      return std::any_of(out.begin(), out.end(), [&](const Record& kept) { return kept.at("id") == id; });
    });
    copy["id"] = id;
    // Keeps the counter above each id taken: with the counter at 3, an entry with id 7 moves it to
    // 8, and one with id 2 leaves it at 3.
    next_id = std::max(next_id, id + 1);
    out.push_back(std::move(copy));
  });
}

// History, then the counter it raises.
void read_history(const json::object& document, std::vector<Record>& history, std::int64_t& next_history_id) {
  const auto& stored_history = member(document, "history");
  // A file without a history leaves the list as it was, but a history that is present and null is
  // a fault like any other value that is not a list.
  if (!stored_history.is_null() || document.contains("history")) {
    if (!stored_history.is_array()) throw ReadFault("History must be a list");
    history = clean_entries(stored_history.get_array(), HISTORY_LIMIT, next_history_id);
  }
  raise_counter(document, "next_history_id", next_history_id);
}

// The newest entry that names a track: what "previous track" restores after a restart.
std::optional<Record> last_identified(const std::vector<Record>& history) {
  // Searched from the back, where the newest entries are. Unidentified entries without a key are
  // passed over, and a history without a named track gives no value.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (track_key(*it) != kNoTrackKey) return *it;
  }
  return std::nullopt;
}

// Saved sets: each is taken over as soon as it is clean.
void read_saved_sets(const json::object& document, std::vector<SavedSet>& saved_sets,
                     std::int64_t& next_history_id, std::int64_t& next_set_id) {
  // Unlike the history, a value that is not a list is passed over here without a fault.
  if (const auto& sets = member(document, "saved_sets"); sets.is_array()) {
    const auto& items = sets.get_array();
    std::size_t start = items.size() > SAVED_SETS_LIMIT ? items.size() - SAVED_SETS_LIMIT : 0;
    for (std::size_t i = start; i < items.size(); ++i) {
      if (!items[i].is_object()) continue;
      const auto& stored = items[i].get_object();
      // The name is trimmed before the test, so one made of spaces alone drops the set.
      std::string name = util::trim(util::as_text(member(stored, "name")));
      if (name.empty()) continue;
      std::vector<Record> tracks;
      auto tracks_it = stored.find("tracks");
      if (tracks_it != stored.end()) {
        const auto& t = tracks_it->value();
        if (t.is_null() || t.is_bool() || t.is_number() || t.is_object()) {
          throw ReadFault("Saved set tracks must be a list");
        }
        // Saved tracks draw missing ids from the history counter, so entries read later and tracks
        // added afterwards continue the same sequence.
        if (t.is_array()) tracks = clean_entries(t.get_array(), SAVED_SET_TRACKS_LIMIT, next_history_id);
      }
      // Starts from all stored members, so ones this code does not know survive a load and a save.
      // The id, the name and the tracks are then replaced by their checked forms; a set without
      // tracks gets an empty list.
      json::object set = kept_record(stored);
      auto id_it = stored.find("id");
      std::int64_t id = id_it != stored.end() ? whole_or_fault(id_it->value(), "Saved set id") : take_id(next_set_id, [&](std::int64_t id) {
        return std::any_of(saved_sets.begin(), saved_sets.end(), [&](const SavedSet& set) { return set->at("id") == id; });
      });
      set["id"] = id;
      set["name"] = name;
      json::array track_list;
      for (auto& track_record : tracks) track_list.emplace_back(std::move(track_record));
      set["tracks"] = std::move(track_list);
      next_set_id = std::max(next_set_id, id + 1);
      // The set is const from here on and shared with each DataFileContent made later, so a change
      // has to put a new object in its place. Appending it at once keeps it if a later set has a
      // fault.
      saved_sets.push_back(std::make_shared<const json::object>(std::move(set)));
    }
  }
  raise_counter(document, "next_set_id", next_set_id);
}

// Vinyl library: entries without a usable release id are skipped, not faults.
void read_vinyl_library(const json::object& document, std::vector<Record>& vinyl_library) {
  const auto& library = member(document, "vinyl_library");
  if (!library.is_array()) return;
  vinyl_library = last_items<Record>(library.get_array(), VINYL_LIBRARY_LIMIT,
                                     [](const json::value& item, std::vector<Record>& out) {
    if (!item.is_object()) return;
    const auto& entry = item.get_object();
    const auto& artist = member(entry, "artist");
    const auto& title = member(entry, "title");
    if (!artist.is_string() || artist.get_string().empty()) return;
    if (!title.is_string() || title.get_string().empty()) return;
    auto release = util::whole_number(member(entry, "discogs_release_id"));
    if (!release) return;
    Record copy = kept_record(entry);
    // The number as read replaces the stored value, so kept records hold the release id as an
    // integer.
    copy["discogs_release_id"] = *release;
    out.push_back(std::move(copy));
  });
}

// Display settings: each known choice replaces the default; unknown ones are dropped.
void read_display(const json::object& document, json::object& display) {
  const auto& stored = member(document, "display");
  if (!stored.is_object()) return;
  const auto& d = stored.get_object();
  // A list or an object is a fault, but text that is not among the choices only leaves the default
  // in place.
  auto choice = [&](std::string_view key, std::span<const std::string_view> choices) {
    auto it = d.find(key);
    if (it == d.end()) return;
    if (it->value().is_array() || it->value().is_object()) {
      throw ReadFault("Display " + std::string(key) + " must be text");
    }
    std::string text = util::as_text(it->value());
    if (is_one_of(text, choices)) display[key] = text;
  };
  auto colour = [&](std::string_view key) {
    auto it = d.find(key);
    if (it == d.end()) return;
    std::string text = util::as_text(it->value());
    if (is_colour(text)) display[key] = text;
  };
  auto flag = [&](std::string_view key) {
    auto it = d.find(key);
    // Only a real boolean counts; the text "true" or the number 1 leaves the default.
    if (it != d.end() && it->value().is_bool()) display[key] = it->value().get_bool();
  };
  choice("layout", DISPLAY_LAYOUTS);
  colour("accent");
  flag("equalizer");
  choice("interval_visual", INTERVAL_VISUALS);
  colour("cdj_glow");
  // Read without the list and object fault of `choice`: a theme of any type is turned into text
  // and dropped when it is not a known one.
  if (auto it = d.find("theme"); it != d.end()) {
    std::string theme = util::as_text(it->value());
    if (is_one_of(theme, OVERLAY_THEMES)) display["theme"] = theme;
  }
  flag("show_dj_data");
}

// Display presets: each over the display settings just read.
void read_display_presets(const json::object& document, const json::object& display, json::array& display_presets,
                          std::int64_t& next_preset_id) {
  if (const auto& presets = member(document, "display_presets"); presets.is_array()) {
    const auto& items = presets.get_array();
    std::size_t start = items.size() > DISPLAY_PRESETS_LIMIT ? items.size() - DISPLAY_PRESETS_LIMIT : 0;
    for (std::size_t i = start; i < items.size(); ++i) {
      if (!items[i].is_object()) continue;
      const auto& stored = items[i].get_object();
      std::string name = bounded_name(util::as_text(member(stored, "name")), PRESET_NAME_LIMIT);
      if (name.empty()) continue;
      auto display_it = stored.find("display");
      // A preset whose display is not an object is skipped, whereas one without a display is kept
      // and takes the current settings whole.
      if (display_it != stored.end() && !display_it->value().is_object()) continue;
      // The display settings are the base and the stored fields go on top, so a preset holding
      // only an accent still has a layout and a theme. This is why read_display has to run first.
      json::object preset_display = display;
      if (display_it != stored.end()) {
        for (const auto& field : display_it->value().get_object()) {
          preset_display[field.key()] = util::storable(field.value(), RECORD_VALUE_LEVELS);
        }
      }
      auto id_it = stored.find("id");
      std::int64_t id = id_it != stored.end() ? whole_or_fault(id_it->value(), "Preset id") : take_id(next_preset_id, [&](std::int64_t id) {
        return std::any_of(display_presets.begin(), display_presets.end(), [&](const json::value& preset) { return preset.at("id") == id; });
      });
      // Stored and newly given ids both pass through here, so the next new preset is numbered
      // above them.
      next_preset_id = std::max(next_preset_id, id + 1);
      display_presets.emplace_back(json::object{{"id", id},
                                                {"name", name},
                                                {"display", std::move(preset_display)}});
    }
  }
  raise_counter(document, "next_preset_id", next_preset_id);
}

// Recognition timing: a value out of range keeps the default.
void read_timing(const json::object& document, TimingSettings& settings) {
  const auto& stored = member(document, "settings");
  if (!stored.is_object()) return;
  const auto& s = stored.get_object();
  auto take = [&](std::string_view key, std::int64_t max, std::int64_t& target) {
    const auto& v = member(s, key);
    std::optional<std::int64_t> number;
    if (v.is_int64()) number = v.get_int64();
    // Unsigned values need the bound before the cast, as large ones do not fit a signed integer.
    // The range test below still applies.
    if (v.is_uint64() && v.get_uint64() <= 1000) number = static_cast<std::int64_t>(v.get_uint64());
    // A negative number, a fraction, text or a value above `max` leaves the target alone, and each
    // setting is judged by itself.
    if (number && *number >= 0 && *number <= max) target = *number;
  };
  take("switch_delay_seconds", SWITCH_DELAY_MAX_SECONDS, settings.switch_delay_seconds);
  take("minimum_display_seconds", MINIMUM_DISPLAY_MAX_SECONDS, settings.minimum_display_seconds);
}

void read_branding(const json::object& document, std::string& interval_logo_mime) {
  // Anything unusable here is ignored without a fault, so the logo type keeps its value.
  const auto& stored = member(document, "branding");
  if (!stored.is_object()) return;
  std::string mime = util::as_text(member(stored.get_object(), "interval_logo_mime"));
  if (is_one_of(mime, kImageTypes)) interval_logo_mime = mime;
}

}  // namespace

void AppState::load_history() {
  if (!store_) return;
  try {
    auto text = store_->read_data();
    // No text means there is nothing to read: the state keeps its defaults and no warning is
    // logged.
    if (!text) return;
    // Tested ahead of the parser so that the log names this reason.
    if (!util::is_valid_utf8(*text)) throw ReadFault("the file is not UTF-8 text");
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = kReadDepth;
    json::value document = json::parse(*text, ec, {}, options);
    if (ec) throw ReadFault("the file is not JSON: " + ec.message());
    load_from(document);
  } catch (const std::exception& e) {
    util::app_log().warning(std::string("Could not load saved track history: ") + e.what());
    // Whatever was read before the fault stays in memory, and the next save rewrites the whole
    // file from it. The copy is therefore made first, as it is what preserves the part that was
    // not read.
    keep_copy_of_unreadable_file();
  }
}

// Returns whether the unreadable file is safe to replace now.
bool AppState::keep_copy_of_unreadable_file() {
  try {
    // Coming back without a path is not a failure; only an exception turns saving off.
    if (auto copy = store_->keep_unreadable_copy()) {
      util::app_log().warning("Kept a copy of the unreadable data file at " + copy->string());
    }
    saving_off_ = false;
    return true;
  } catch (const std::exception& copy_error) {
    util::app_log().warning(std::string("Could not keep a copy of the data file: ") + copy_error.what() +
                            "; saving is off until a copy is kept");
    // While this is set, save_history calls this method again before each write, so the file is
    // not overwritten until a copy attempt has succeeded.
    saving_off_ = true;
    return false;
  }
}

void AppState::load_from(const json::value& value) {
  // The order below matters: the previous track comes from the history just read, saved sets
  // continue its id counter, and presets build on the display settings. A fault in one section
  // leaves the later ones at their defaults.
  if (!value.is_object()) throw ReadFault("the top level must be an object");
  const auto& document = value.get_object();
  // Each section is taken over as far as it was read when a fault stops reading.
  read_history(document, edit_history(), next_history_id_);
  previous_track_ = last_identified(history_);
  read_saved_sets(document, edit_saved_sets(), next_history_id_, next_set_id_);
  read_vinyl_library(document, edit_vinyl_library());
  onboarding_complete_ = truthy(member(document, "onboarding_complete"));
  read_display(document, display_);
  read_display_presets(document, display_, display_presets_, next_preset_id_);
  read_timing(document, settings_);
  read_branding(document, interval_logo_mime_);
}

DataFileContent AppState::data_file_content() const {
  // A snapshot with its own copies, apart from the shared sets, so that the save sink can work on
  // it while the state goes on changing.
  DataFileContent content;
  content.next_history_id = next_history_id_;
  content.next_set_id = next_set_id_;
  content.history = history_;
  content.saved_sets = saved_sets_;  // shared, not copied: edits replace a set
  content.vinyl_library = vinyl_library_;
  content.onboarding_complete = onboarding_complete_;
  content.display = display_;
  content.settings = settings_;
  content.interval_logo_mime = interval_logo_mime_;
  content.next_preset_id = next_preset_id_;
  content.display_presets = display_presets_;
  return content;
}

void AppState::warm_up_saving() const {
  // Builds the snapshot and throws it away; nothing is written or submitted.
  if (store_) (void)data_file_content();
}

namespace {

// Writes the document's members one by one, in the order the data file has always had.
class DataFileWriter {
 public:
  // The writer keeps a reference, so the string must outlive it. The text is valid JSON only once
  // finish() has added the closing brace.
  explicit DataFileWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  void member(std::string_view key, const json::value& value) {
    start(key);
    util::append_pretty_json(out_, value, 1);
  }
  // `deref` turns an item into the object to print, which lets one loop serve both plain records
  // and shared sets.
  template <typename Items, typename Deref>
  void list(std::string_view key, const Items& items, Deref deref) {
    start(key);
    // An empty list stays on one line; the indents below would otherwise put a line break between
    // its brackets.
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_.push_back(',');
      util::append_indent(out_, 2);
      util::append_pretty_json(out_, deref(items[i]), 2);
    }
    util::append_indent(out_, 1);
    out_.push_back(']');
  }
  void finish() {
    util::append_indent(out_, 0);
    out_.push_back('}');
  }

 private:
  void start(std::string_view key) {
    // The comma is written before each member except the first, so none is left hanging after the
    // last one.
    if (!first_) out_.push_back(',');
    first_ = false;
    util::append_indent(out_, 1);
    util::append_json_string(out_, key);
    out_ += ": ";
  }
  std::string& out_;
  bool first_ = true;
};

const json::object& itself(const Record& record) { return record; }
// The pointer must not be null; read_saved_sets stores only freshly made sets.
const json::object& pointee(const SavedSet& set) { return *set; }

}  // namespace

std::string data_file_text(const DataFileContent& content) {
  std::string out;
  data_file_text_into(content, out);
  return out;
}

void data_file_text_into(const DataFileContent& content, std::string& out) {
  // Earlier content is discarded, so a caller can pass the same string again for the next save.
  out.clear();
  std::size_t records = content.history.size() + content.vinyl_library.size();
  for (const auto& set : content.saved_sets) {
    if (auto* tracks = set->if_contains("tracks"); tracks && tracks->is_array()) records += tracks->get_array().size();
  }
  // An estimate to avoid repeated growth while writing: 100 records reserve 4096 + 42000 = 46096
  // bytes. A longer text still grows as needed.
  out.reserve(4096 + 420 * records);
  DataFileWriter w(out);
  // load_from does not look at this number; it judges each section by its content.
  w.member("version", 5);
  w.member("next_history_id", content.next_history_id);
  w.member("next_set_id", content.next_set_id);
  w.list("history", content.history, itself);
  w.list("saved_sets", content.saved_sets, pointee);
  w.list("vinyl_library", content.vinyl_library, itself);
  w.member("onboarding_complete", content.onboarding_complete);
  w.member("display", content.display);
  // These member names have to match the ones read_timing looks up, or the settings fall back to
  // their defaults on the next load.
  w.member("settings", json::object{{"switch_delay_seconds", content.settings.switch_delay_seconds},
                                    {"minimum_display_seconds", content.settings.minimum_display_seconds}});
  w.member("branding", json::object{{"interval_logo_mime", content.interval_logo_mime}});
  w.member("next_preset_id", content.next_preset_id);
  w.member("display_presets", content.display_presets);
  w.finish();
}

void AppState::start_without_folder(std::string_view reason) {
  // Nothing is tried here; save_history sees the flag and calls take_data_folder on the next
  // change.
  folder_off_ = true;
  util::app_log().warning("The data folder cannot be used: " + std::string(reason) +
                          "; saving is off until it can be, and each change asks again");
}

bool AppState::take_data_folder() {
  try {
    // Needs a store, which save_history has checked before calling. Failure is reported by an
    // exception, and folder_off_ then stays set so that the next change tries again.
    store_->take_folder();
  } catch (const std::exception& e) {
    util::app_log().warning(std::string("Could not save track history: ") + e.what());
    return false;
  }
  folder_off_ = false;
  util::app_log().info("The data folder can be used again; saving is on");
  return true;
}

void AppState::save_history() {
  if (!store_) return;
  // Each of these two gates tries to clear its own flag and gives up this save if it cannot. The
  // change stays in memory, and because a save always writes the full content, the first one to
  // get through includes it.
  if (folder_off_ && !take_data_folder()) return;
  if (saving_off_ && !keep_copy_of_unreadable_file()) return;
  if (save_sink_) {
    // With a sink, only the snapshot is made here; turning it into text and writing it is left to
    // the sink.
    save_sink_->submit(data_file_content());
    return;
  }
  try {
    // Without a sink the file is written before this call returns. A failed write is logged and
    // not thrown, so the operation that asked for the save still completes.
    store_->write_data(data_file_text(data_file_content()));
  } catch (const std::exception& e) {
    util::app_log().warning(std::string("Could not save track history: ") + e.what());
  }
}

}  // namespace corvane::core
