// The vinyl library: tracks applied from Discogs, and the matching that lets later
// recognitions of those tracks take over the applied data.
#include <algorithm>

#include "core/app_state.hpp"
#include "core/similarity.hpp"
#include "util/json_util.hpp"

namespace corvane::core {

namespace {

constexpr double kArtistThreshold = 0.85;
constexpr double kTitleThreshold = 0.88;

constexpr std::string_view kEntryFields[] = {"artist",      "title",         "artwork",       "discogs_release_id",
                                             "discogs_url", "discogs_label", "discogs_catno", "discogs_year"};

std::int64_t release_of(const Record& entry) {
  return util::whole_number(util::member(entry, "discogs_release_id")).value_or(0);
}

struct KeyParts {
  std::string_view artist;
  std::string_view title;
};

// The similarity looks at this much of each key part: real artists and titles are far
// shorter, and it bounds the cost of a library of texts at the length limit.
constexpr std::size_t kComparedKeyBytes = 128;

KeyParts split_key(std::string_view key) {
  auto at = key.find("::");
  if (at == std::string_view::npos) return {key.substr(0, kComparedKeyBytes), {}};
  return {key.substr(0, std::min(at, kComparedKeyBytes)), key.substr(at + 2).substr(0, kComparedKeyBytes)};
}

bool non_empty_text(const json::value& value) { return value.is_string() && !value.get_string().empty(); }

}  // namespace

void AppState::remember_vinyl(const Record& record) {
  std::int64_t release = release_of(record);
  if (release == 0) return;
  if (!non_empty_text(util::member(record, "artist")) || !non_empty_text(util::member(record, "title"))) return;
  std::string key = track_key(record);
  auto& library = edit_vinyl_library();
  std::erase_if(library, [&](const Record& entry) { return release_of(entry) == release && track_key(entry) == key; });
  Record entry;
  for (auto name : kEntryFields) entry[name] = util::member(record, name);
  entry["discogs_release_id"] = release;
  bound_texts(entry);
  entry["last_used_at"] = utc_text();
  library.push_back(std::move(entry));
  if (library.size() > VINYL_LIBRARY_LIMIT) {
    library.erase(library.begin(), library.end() - static_cast<std::ptrdiff_t>(VINYL_LIBRARY_LIMIT));
  }
  save_history();
}

Record AppState::match_vinyl(const Record& recognised) const {
  std::string incoming_key = track_key(recognised);
  KeyParts incoming = split_key(incoming_key);
  // A name written only in other scripts reduces to nothing: an empty part identifies no
  // track, and matching on it would put another record's artist and title on stream.
  if (incoming.artist.empty() || incoming.title.empty()) return recognised;
  const Record* best = nullptr;
  double best_score = 0.0;
  for (const auto& entry : vinyl_library_) {
    std::string entry_key = track_key(entry);
    if (entry_key == incoming_key) {
      best = &entry;
      break;
    }
    KeyParts stored = split_key(entry_key);
    // Lengths alone can rule most entries out without the block search.
    if (similarity_bound(incoming.artist, stored.artist) < kArtistThreshold ||
        similarity_bound(incoming.title, stored.title) < kTitleThreshold) {
      continue;
    }
    double artist = similarity(incoming.artist, stored.artist);
    if (artist < kArtistThreshold) continue;
    double title = similarity(incoming.title, stored.title);
    if (title < kTitleThreshold) continue;
    double score = (artist + 2 * title) / 3;
    if (score > best_score) {
      best = &entry;
      best_score = score;
    }
  }
  if (!best) return recognised;

  Record enriched = recognised;
  for (const auto& item : *best) {
    const auto& value = item.value();
    if (value.is_null() || (value.is_string() && value.get_string().empty())) continue;
    enriched[item.key()] = value;
  }
  enriched["source"] = "vinyl";
  if (auto it = recognised.find("updated_at"); it != recognised.end()) {
    enriched["updated_at"] = it->value();
  } else {
    enriched.erase("updated_at");
  }
  return enriched;
}

bool AppState::delete_vinyl(std::int64_t release_id, std::string_view artist, std::string_view title) {
  auto is_removed = [&](const Record& entry) {
    return release_of(entry) == release_id && record_text(entry, "artist") == artist &&
           record_text(entry, "title") == title;
  };
  if (std::none_of(vinyl_library_.begin(), vinyl_library_.end(), is_removed)) return false;
  std::erase_if(edit_vinyl_library(), is_removed);
  save_history();
  status_ = "Track removed from My vinyl";
  return true;
}

}  // namespace corvane::core
