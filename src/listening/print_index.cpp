/*
 * Keeps three maps in step: key to id, id to track, and print hash to packed postings that carry
 * the track id. Adding audio moves a stretch's frames to the end of its track's timeline, files
 * each print under its hash, then drops the tracks with the lowest order while a limit is
 * exceeded. Both kinds of query share one lookup over the postings and differ in the filter that
 * says which ids may match. Dropping a track must clear its traces from all three maps and from
 * the print total, so each removal goes through forget_id.
 */
#include "listening/print_index.hpp"

#include <algorithm>
#include <limits>

namespace corvane::listening {

namespace {

// Stretches of one track sit this far apart on its timeline, so no alignment spans two.
constexpr std::uint32_t kStretchGap = 64 * 60;  // frames, about a minute
// The end of a track's timeline, 1048575, the largest number 20 bits hold; a stretch that would
// reach it is not stored.
constexpr std::uint32_t kLastFrame = (1u << 20) - 1;

}  // namespace

PrintIndex::PrintIndex(PrintIndexLimits limits) : limits_(limits) {}

library::TrackId PrintIndex::add(const std::string& key, const core::Record& record,
                                 const std::vector<library::Print>& prints) {
  library::TrackId id;
  if (auto known = ids_.find(key); known != ids_.end()) {
    id = known->second;
  } else {
    id = next_id_;
    // Ids run from 1 to kMaxTrackId and then start again at 1, so 0 is not handed out.
    next_id_ = next_id_ == library::kMaxTrackId ? 1 : next_id_ + 1;
    // After a wrap the id may still belong to an old track, whose postings would otherwise count
    // as the new track's.
    if (tracks_.contains(id)) forget_id(id);
    tracks_[id] = Track{key, record, 0, 0, 0};
    ids_[key] = id;
  }
  Track& track = tracks_[id];
  track.record = record;
  // Raised even when the stretch below is empty or does not fit, so the key becomes the newest
  // either way.
  track.order = ++order_;
  float first = std::numeric_limits<float>::max(), last = 0;
  for (const auto& print : prints) {
    first = std::min(first, print.frame);
    last = std::max(last, print.frame);
  }
  // The empty check comes first: without prints, last - first is a huge negative number that must
  // not be cast to unsigned.
  if (!prints.empty() && track.next_frame + static_cast<std::uint32_t>(last - first) < kLastFrame) {
    for (library::Print print : prints) {
      // The earliest print lands on next_frame: frames 100 to 400 with next_frame 0 become 0 to
      // 300, and the next stretch starts at 300 + 3840 = 4140.
      print.frame = print.frame - first + static_cast<float>(track.next_frame);
      postings_[print.hash].push_back(library::pack_posting(id, print));
    }
    track.prints += prints.size();
    prints_ += prints.size();
    track.next_frame += static_cast<std::uint32_t>(last - first) + kStretchGap;
  }
  keep_within_limits(id);
  return id;
}

bool PrintIndex::forget(const std::string& key) {
  auto it = ids_.find(key);
  if (it == ids_.end()) return false;
  forget_id(it->second);
  return true;
}

void PrintIndex::forget_id(library::TrackId id) {
  auto it = tracks_.find(id);
  if (it == tracks_.end()) return;
  // Postings are grouped by hash, not by track, so this scans the whole index however small the
  // track is.
  for (auto posting = postings_.begin(); posting != postings_.end();) {
    auto& list = posting->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [id](std::uint64_t packed) { return library::unpack_posting(packed).track == id; }),
               list.end());
    posting = list.empty() ? postings_.erase(posting) : std::next(posting);
  }
  prints_ -= it->second.prints;
  // The key is read from the track, so this must come before the track is erased.
  ids_.erase(it->second.key);
  tracks_.erase(it);
}

void PrintIndex::keep_within_limits(library::TrackId keep) {
  // The last track stays even when it alone exceeds most_prints.
  while (tracks_.size() > 1 && (tracks_.size() > limits_.most_tracks || prints_ > limits_.most_prints)) {
    auto oldest = std::min_element(tracks_.begin(), tracks_.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    if (oldest->first == keep) break;
    forget_id(oldest->first);
  }
}

std::optional<library::Match> PrintIndex::best(const std::vector<library::Print>& query,
                                               const library::TrackFilter& filter,
                                               const library::MatchSettings& settings) const {
  // An unknown hash adds nothing and still returns true. False means the hash has more than `most`
  // postings, and then none are copied; a `most` of 0 sets no ceiling.
  library::PostingLookup lookup = [this](std::uint32_t hash, std::uint64_t most, std::vector<std::uint64_t>& out) {
    auto it = postings_.find(hash);
    if (it == postings_.end()) return true;
    if (most > 0 && it->second.size() > most) return false;
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  };
  return library::best_match(query, lookup, filter, settings);
}

std::optional<IndexedMatch> PrintIndex::identify(const std::vector<library::Print>& query,
                                                 const library::MatchSettings& settings) const {
  if (tracks_.empty()) return std::nullopt;
  auto match = best(query, [this](library::TrackId id) { return tracks_.contains(id); }, settings);
  if (!match) return std::nullopt;
  return IndexedMatch{match->track, tracks_.at(match->track).record, *match};
}

std::optional<library::Match> PrintIndex::match_track(const std::vector<library::Print>& query, library::TrackId track,
                                                      const library::MatchSettings& settings) const {
  if (!tracks_.contains(track)) return std::nullopt;
  return best(query, [track](library::TrackId id) { return id == track; }, settings);
}

std::optional<library::TrackId> PrintIndex::id_of(const std::string& key) const {
  auto it = ids_.find(key);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::listening
