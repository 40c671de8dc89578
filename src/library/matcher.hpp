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
  // Hits in the best offset-and-speed cluster needed to name a track at all.
  int min_score = 10;
  // Music that only shares a loop or a sample with a library track draws hits wherever
  // that material recurs in the track, few of them at any one alignment; the track's own
  // audio, even under noise, puts a good share of the track's hits at one alignment. A
  // match needs that share of its track's hits, or so many aligned hits that the share
  // does not matter (a track that repeats itself a lot).
  double min_aligned_share = 0.08;
  int sure_score = 25;
  // Hashes with more postings than this across the library are skipped unread: so common
  // they hardly tell tracks apart, they would make most of a big library's reading (a
  // stop-list by frequency, which keeps query time flat as the library grows). 0: none.
  std::uint64_t most_postings_per_hash = 3000;
  // Off: the best candidate however weak (for measuring the decision itself).
  bool decide = true;
};

struct Match {
  TrackId track = 0;
  double offset_seconds = 0;  // where in the track the query starts
  double speed = 1;           // query playback speed relative to the file (1.05: 5 % faster)
  bool key_lock = false;      // the pitch stayed while the speed changed
  int score = 0;              // hits in the winning cluster
  int track_hits = 0;         // hits the winning track drew at any offset and speed
  int runner_up = 0;          // best cluster of any other track
  // Evidence the decision does not weigh, for measuring it:
  int anchors = 0;                // distinct query peaks that start the winning cluster's hits
  double spread_seconds = 0;      // query time from the first to the last of those hits
  std::size_t query_prints = 0;   // prints the query had
  std::size_t postings_read = 0;  // the lookup's cost
  std::size_t probes_skipped = 0; // hashes skipped as too common
};

// Appends the packed postings stored under a hash; false when it skipped the hash unread
// (more than `most` postings; most = 0: no limit).
using PostingLookup = std::function<bool(std::uint32_t hash, std::uint64_t most, std::vector<std::uint64_t>& out)>;
// Tracks no longer in the library (removed or replaced) whose postings remain.
using TrackFilter = std::function<bool(TrackId)>;

std::optional<Match> best_match(const std::vector<Print>& query, const PostingLookup& lookup,
                                const TrackFilter& is_live, const MatchSettings& settings = {});

// Whether a candidate's evidence is enough to name its track.
bool confident(const Match& match, const MatchSettings& settings);

// Every hash a query print should be looked up under.
void probe_hashes(const Print& print, std::vector<std::uint32_t>& out);

}  // namespace corvane::library
