// Hits grouped by track, then a Hough vote over (speed, offset) per candidate track.
#include "library/matcher.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace corvane::library {

namespace {

// How far a hit's own pitch shift may stray from "none" (key lock) or from the shift its
// speed implies (no key lock), in log-frequency bins.
constexpr float kPitchTolerance = 1.5f;
// A hit's speed comes from one span of a few dozen frames: only roughly right.
constexpr double kHitSpeedTolerance = 0.05;
// Step between the speeds tried in `best_cluster`: with the default range of 0.86 to 1.16 that
// makes 76 votes per candidate track.
constexpr double kSpeedStep = 0.004;
constexpr float kOffsetWindow = 4.0f;  // frames
constexpr std::size_t kCandidateTracks = 8;

// One query print paired with one posting found under a hash it was probed with. Speed is the
// ratio of their spans, so each hit carries its own rough estimate.
struct Hit {
  float query_frame;
  float track_frame;
  float speed;
  float shift;  // query bin minus track bin
};

struct Cluster {
  int score = 0;
  double speed = 1;
  double offset = 0;  // track frame at query frame 0
  bool key_lock = false;
  int anchors = 0;
  float first_frame = 0, last_frame = 0;  // of the agreeing hits, in the query
};

// Pitch shift in bins when speed and pitch move together: 0 at normal speed, positive when faster,
// negative when slower, and a full kBinsPerOctave at double speed.
float implied_shift(double speed) { return static_cast<float>(kBinsPerOctave * std::log2(speed)); }

// Most hits whose offsets fall within kOffsetWindow frames of each other, at one speed.
int densest_offsets(std::vector<float>& offsets, float& centre) {
  // Sorting lets one window slide over the offsets, with `low` only ever moving up. For 1, 3, 4, 9
  // the window holds 1 to 4, giving a count of 3 and a centre of 2.5; 9 then starts a window of
  // its own.
  std::sort(offsets.begin(), offsets.end());
  int best = 0;
  std::size_t low = 0;
  for (std::size_t high = 0; high < offsets.size(); ++high) {
    while (offsets[high] - offsets[low] > kOffsetWindow) ++low;
    int count = static_cast<int>(high - low + 1);
    // Strictly greater, so the lowest of equally full windows is kept. With no offsets `centre` is
    // left untouched and 0 is returned.
    if (count > best) {
      best = count;
      centre = 0.5f * (offsets[high] + offsets[low]);
    }
  }
  return best;
}

// The hit must lie near the line track = offset + speed * query and also have a similar speed of
// its own, which rejects hits that land on the line by chance.
bool agrees(const Hit& hit, const Cluster& cluster) {
  double predicted = cluster.offset + cluster.speed * hit.query_frame;
  return std::abs(hit.track_frame - predicted) <= kOffsetWindow && std::abs(hit.speed - cluster.speed) <= kHitSpeedTolerance;
}

// How the hits that agree with the final line are spread: over how many query peaks, over
// how much of the query's time.
void measure_evidence(const std::vector<Hit>& hits, Cluster& cluster) {
  std::vector<float> anchors;
  for (const Hit& hit : hits) {
    if (agrees(hit, cluster)) anchors.push_back(hit.query_frame);
  }
  std::sort(anchors.begin(), anchors.end());
  // `unique` drops only adjacent equals, hence the sort. Several hits from one query frame count
  // as one anchor.
  cluster.anchors = static_cast<int>(std::unique(anchors.begin(), anchors.end()) - anchors.begin());
  cluster.first_frame = anchors.empty() ? 0 : anchors.front();
  cluster.last_frame = anchors.empty() ? 0 : anchors.back();
}

// The least-squares line through the hits that agree with the vote refines speed and offset.
void refine(const std::vector<Hit>& hits, Cluster& cluster) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  int locked = 0, free = 0;
  for (const Hit& hit : hits) {
    if (!agrees(hit, cluster)) continue;
    n += 1;
    sx += hit.query_frame;
    sy += hit.track_frame;
    // Widened before multiplying, so the products are not rounded to float before they are summed.
    sxx += static_cast<double>(hit.query_frame) * hit.query_frame;
    sxy += static_cast<double>(hit.query_frame) * hit.track_frame;
    if (std::abs(hit.shift) <= kPitchTolerance) ++locked;
    if (std::abs(hit.shift - implied_shift(cluster.speed)) <= kPitchTolerance) ++free;
  }
  // This is n² times the variance of the query frames, so the test below asks for a standard
  // deviation above 10 frames. Frames 0, 20 and 40 give 3 * 2000 - 60² = 2400 against 900 and
  // pass. Hits all at one frame give 0, which the test keeps out of the division.
  double spread = n * sxx - sx * sx;
  if (n >= 3 && spread > n * n * 100.0) {  // hits spread over more than ~10 frames
    double slope = (n * sxy - sx * sy) / spread;
    // A slope more than two voting steps (0.008) from the voted speed is not taken, and the voted
    // speed and offset stand. An accepted line passes through the mean of its hits.
    if (std::abs(slope - cluster.speed) < 2 * kSpeedStep) {
      cluster.speed = slope;
      cluster.offset = (sy - slope * sx) / n;
    }
  }
  // Near normal speed the locked and unlocked shifts are too close to tell apart, so key lock is
  // claimed only when the speed implies more than 1.5 bins of shift and more hits show none.
  cluster.key_lock = std::abs(implied_shift(cluster.speed)) > kPitchTolerance && locked > free;
}

Cluster best_cluster(const std::vector<Hit>& hits, const MatchSettings& settings) {
  Cluster best;
  std::vector<float> offsets;
  offsets.reserve(hits.size());
  // The small margin keeps the fastest speed in the loop despite rounding that builds up over the
  // additions.
  for (double speed = settings.slowest; speed <= settings.fastest + 1e-9; speed += kSpeedStep) {
    offsets.clear();
    for (const Hit& hit : hits) {
      if (std::abs(hit.speed - speed) > kHitSpeedTolerance) continue;
      // Track frame at which the query's frame 0 falls. A hit at query frame 100 and track frame
      // 1105 votes for 1000 at speed 1.05; hits from one true alignment give nearly equal values.
      offsets.push_back(hit.track_frame - static_cast<float>(speed) * hit.query_frame);
    }
    // A speed with no more hits than the best score cannot beat it, so the sort is saved.
    if (static_cast<int>(offsets.size()) <= best.score) continue;
    float centre = 0;
    int score = densest_offsets(offsets, centre);
    if (score > best.score) best = Cluster{score, speed, centre, false};
  }
  if (best.score > 0) {
    // Order matters: the evidence is measured against the refined line. The score stays the count
    // from the vote.
    refine(hits, best);
    measure_evidence(hits, best);
  }
  return best;
}

}  // namespace

// With the defaults, 15 aligned hits pass when the track drew 100 in all (8 needed) but not when
// it drew 300 (24 needed); 25 aligned hits pass whatever the total.
bool confident(const Match& match, const MatchSettings& settings) {
  if (match.score < settings.min_score) return false;
  return match.score >= settings.sure_score || match.score >= settings.min_aligned_share * match.track_hits;
}

// Each value is rounded and clamped to its field so that it cannot spill into its neighbour. A
// span of 30.3 is stored as 121 and read back as 30.25; spans end at 63.75 and bins at 127.5.
std::uint64_t pack_posting(TrackId track, const Print& print) {
  auto frame = static_cast<std::uint64_t>(std::clamp(std::lround(print.frame), 0L, (1L << 20) - 1));
  auto span = static_cast<std::uint64_t>(std::clamp(std::lround(print.span * 4), 0L, 255L));
  auto bin = static_cast<std::uint64_t>(std::clamp(std::lround(print.bin * 2), 0L, 255L));
  return static_cast<std::uint64_t>(track & kMaxTrackId) << 36 | frame << 16 |
         span << 8 | bin;
}

Posting unpack_posting(std::uint64_t packed) {
  return Posting{static_cast<TrackId>(packed >> 36 & kMaxTrackId), static_cast<std::uint32_t>(packed >> 16 & 0xfffff),
                 static_cast<float>(packed >> 8 & 0xff) / 4, static_cast<float>(packed & 0xff) / 2};
}

// Appends the print's own hash, then that of a neighbouring band when the bin lies close to that
// band's edge, since a small pitch shift can carry a peak across it. The band checks keep probes
// inside the range of bands. `out` is not cleared here.
void probe_hashes(const Print& print, std::vector<std::uint32_t>& out) {
  out.push_back(print.hash);
  int band = band_of(print.hash);
  float within = print.bin - static_cast<float>(band * kBandBins);
  if (band > 0 && within < kBandProbeMargin) out.push_back(with_band(print.hash, band - 1));
  if ((band + 1) * kBandBins < kLogBins && within > kBandBins - kBandProbeMargin) {
    out.push_back(with_band(print.hash, band + 1));
  }
}

std::optional<Match> best_match(const std::vector<Print>& query, const PostingLookup& lookup,
                                const TrackFilter& is_live, const MatchSettings& settings) {
  std::unordered_map<TrackId, std::vector<Hit>> hits;
  std::vector<std::uint32_t> probes;
  std::vector<std::uint64_t> postings;
  std::size_t postings_read = 0, probes_skipped = 0;
  for (const Print& print : query) {
    probes.clear();
    probe_hashes(print, probes);
    for (std::uint32_t hash : probes) {
      postings.clear();
      if (!lookup(hash, settings.most_postings_per_hash, postings)) {
        ++probes_skipped;
        continue;
      }
      postings_read += postings.size();
      for (std::uint64_t packed : postings) {
        Posting posting = unpack_posting(packed);
        // A print without a span gives no speed and would divide by zero.
        if (print.span <= 0) continue;
        float speed = posting.span / print.span;
        // Widened by the hit tolerance, because a hit's speed is only rough: the defaults let 0.81
        // to 1.21 through.
        if (speed < settings.slowest - kHitSpeedTolerance || speed > settings.fastest + kHitSpeedTolerance) continue;
        float shift = print.bin - posting.bin;
        // A hit must fit one of two cases: pitch unchanged, or pitch moved as far as its speed
        // implies.
        if (std::abs(shift) > kPitchTolerance && std::abs(shift - implied_shift(speed)) > kPitchTolerance) continue;
        hits[posting.track].push_back(Hit{print.frame, static_cast<float>(posting.frame), speed, shift});
      }
    }
  }

  std::vector<std::pair<std::size_t, TrackId>> candidates;
  for (const auto& [track, list] : hits) {
    // Half the minimum score (5 by default) is enough to be examined. The count is tested first,
    // so `is_live` is asked only about tracks that reach it.
    if (static_cast<int>(list.size()) >= settings.min_score / 2 && is_live(track)) candidates.emplace_back(list.size(), track);
  }
  // Sorting through reverse iterators puts the most hits first, so the cut below keeps the
  // strongest tracks.
  std::sort(candidates.rbegin(), candidates.rend());
  if (candidates.size() > kCandidateTracks) candidates.resize(kCandidateTracks);

  Match match;
  match.query_prints = query.size();
  match.postings_read = postings_read;
  match.probes_skipped = probes_skipped;
  for (const auto& [count, track] : candidates) {
    Cluster cluster = best_cluster(hits[track], settings);
    // A new leader pushes the old one down to runner-up; other tracks only raise the runner-up.
    // Scores of 12, 30 and 20 end as 30 with a runner-up of 20.
    if (cluster.score > match.score) {
      match.runner_up = match.score;
      match.track = track;
      match.score = cluster.score;
      match.speed = cluster.speed;
      match.offset_seconds = cluster.offset / kFramesPerSecond;
      match.key_lock = cluster.key_lock;
      match.anchors = cluster.anchors;
      match.track_hits = static_cast<int>(count);
      match.spread_seconds = (cluster.last_frame - cluster.first_frame) / kFramesPerSecond;
    } else {
      match.runner_up = std::max(match.runner_up, cluster.score);
    }
  }
  // A score of 0 is no match even with `decide` off, as there is no track to name.
  if (match.score == 0 || (settings.decide && !confident(match, settings))) return std::nullopt;
  return match;
}

}  // namespace corvane::library
