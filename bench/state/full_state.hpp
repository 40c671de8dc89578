// The state at the data file's limits, as a DJ has it after a year of streaming: 200
// history entries, 100 saved sets of 200 tracks, 500 vinyl entries.
#pragma once

#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "support/app_state_access.hpp"

namespace corvane::bench {

// The number goes into the artist, title, artwork and id, so records differ in content while
// staying nearly equal in size.
inline boost::json::object typical_track(int i) {
  return boost::json::object{{"artist", "Artist Number " + std::to_string(i)},
                             {"title", "A Fairly Typical Track Title (Extended Mix) " + std::to_string(i)},
                             {"artwork", "https://images.example/covers/" + std::to_string(i) + "/400x400cc.jpg"},
                             {"source", "automatic"},
                             {"updated_at", "2026-12-15T21:04:05.123456+00:00"},
                             {"id", i},
                             {"identified_at", "2026-12-15T21:04:05.123456+00:00"}};
}

// Appends without clearing, so the state must start empty: a second call would double every list
// and repeat the set ids.
inline void fill_to_the_limits(core::AppState& state) {
  for (int i = 0; i < 200; ++i) core::AppStateTestAccess::history(state).push_back(typical_track(i));
  for (int s = 0; s < 100; ++s) {
    boost::json::array tracks;
    // Ids run on across the sets, from 1000 to 1199 in the first and up to 20999 in the last,
    // clear of the history's 0 to 199.
    for (int i = 0; i < 200; ++i) tracks.emplace_back(typical_track(1000 + s * 200 + i));
    // Each set is held through a shared pointer to a const object, so copying the list copies
    // pointers, not 200 tracks apiece. Set ids start at 1, which the rename benchmark relies on.
    core::AppStateTestAccess::saved_sets(state).push_back(std::make_shared<const boost::json::object>(
        boost::json::object{{"id", s + 1},
                            {"name", "Saturday set " + std::to_string(s)},
                            {"created_at", "2026-12-15T21:04:05.123456+00:00"},
                            {"tracks", std::move(tracks)}}));
  }
  for (int i = 0; i < 500; ++i) {
    boost::json::object entry = typical_track(i);
    // The same number ends the link below, so the two agree: entry 7 has release 100007 in both.
    entry["discogs_release_id"] = 100000 + i;
    entry["discogs_url"] = "https://www.discogs.com/release/" + std::to_string(100000 + i);
    entry["discogs_label"] = "Label";
    entry["discogs_catno"] = "CAT-" + std::to_string(i);
    entry["discogs_year"] = 1999;
    core::AppStateTestAccess::vinyl_library(state).push_back(std::move(entry));
  }
}

}  // namespace corvane::bench
