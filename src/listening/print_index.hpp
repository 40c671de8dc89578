// A small in-memory index of fingerprints, the library's prints and matcher over a hash map:
// what the program has learned from the recognition service (the audio it was given and the
// track it named), bounded, the oldest forgotten first.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/track.hpp"
#include "library/matcher.hpp"

namespace corvane::listening {

struct PrintIndexLimits {
  std::size_t most_tracks = 2000;
  std::size_t most_prints = 4'000'000;  // about 32 MB of postings
};

struct IndexedMatch {
  library::TrackId track = 0;
  core::Record record;
  library::Match match;
};

class PrintIndex {
 public:
  explicit PrintIndex(PrintIndexLimits limits = {});

  // Adds the prints of one stretch of a track's audio, the track known by its key. A key
  // already held gets the stretch beside its earlier ones and becomes the newest. Forgets
  // the oldest tracks while the limits are exceeded. Returns the track's id.
  library::TrackId add(const std::string& key, const core::Record& record, const std::vector<library::Print>& prints);
  // Forgets one track; false when it was not held.
  bool forget(const std::string& key);

  // A confident match or nothing.
  std::optional<IndexedMatch> identify(const std::vector<library::Print>& query,
                                       const library::MatchSettings& settings = {}) const;
  // Whether the query holds that one track, under `settings` (decide off: any hits).
  std::optional<library::Match> match_track(const std::vector<library::Print>& query, library::TrackId track,
                                            const library::MatchSettings& settings = {}) const;

  std::size_t tracks() const { return tracks_.size(); }
  std::size_t prints() const { return prints_; }
  std::optional<library::TrackId> id_of(const std::string& key) const;

 private:
  struct Track {
    std::string key;
    core::Record record;
    std::uint32_t next_frame = 0;  // where the next stretch goes on the track's own timeline
    std::size_t prints = 0;
    std::uint64_t order = 0;       // higher: added to more recently
  };
  std::optional<library::Match> best(const std::vector<library::Print>& query, const library::TrackFilter& filter,
                                     const library::MatchSettings& settings) const;
  void forget_id(library::TrackId id);
  void keep_within_limits(library::TrackId keep);

  PrintIndexLimits limits_;
  std::unordered_map<library::TrackId, Track> tracks_;
  std::unordered_map<std::string, library::TrackId> ids_;
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> postings_;
  std::size_t prints_ = 0;
  std::uint64_t order_ = 0;
  library::TrackId next_id_ = 1;
};

}  // namespace corvane::listening
