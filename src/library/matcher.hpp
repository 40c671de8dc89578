// From a query's prints and the index's postings to one track at one offset and speed, or
// nothing: a match needs many hits that agree on track, offset and speed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "library/fingerprint.hpp"

namespace corvane::library {

using TrackId = std::uint32_t;

// One print of an indexed track as the matcher reads it, packed into 64 bits, high to low:
// track 20 (from bit 36), frame 20 (4.6 h), span in quarter frames 8, log-frequency bin in
// half bins 8.
struct Posting {
  TrackId track = 0;
  std::uint32_t frame = 0;
  float span = 0;
  float bin = 0;
};

inline constexpr TrackId kMaxTrackId = (1u << 20) - 1;
std::uint64_t pack_posting(TrackId track, const Print& print);
Posting unpack_posting(std::uint64_t packed);

struct MatchSettings {
  // Speeds a DJ plays at, with room to spare.
  double slowest = 0.86;
  double fastest = 1.16;
  // Hits in the best offset-and-speed cluster needed to name a track.
  int min_score = 12;
};

struct Match {
  TrackId track = 0;
  double offset_seconds = 0;  // where in the track the query starts
  double speed = 1;           // query playback speed relative to the file (1.05: 5 % faster)
  bool key_lock = false;      // the pitch stayed while the speed changed
  int score = 0;              // hits in the winning cluster
  int runner_up = 0;          // best cluster of any other track
};

// Appends the packed postings stored under a hash.
using PostingLookup = std::function<void(std::uint32_t hash, std::vector<std::uint64_t>& out)>;
// Tracks no longer in the library (removed or replaced) whose postings remain.
using TrackFilter = std::function<bool(TrackId)>;

std::optional<Match> best_match(const std::vector<Print>& query, const PostingLookup& lookup,
                                const TrackFilter& is_live, const MatchSettings& settings = {});

// Every hash a query print should be looked up under.
void probe_hashes(const Print& print, std::vector<std::uint32_t>& out);

}  // namespace corvane::library
