/*
 * Holds the claims of all sources in one list and sets them against the track the audio last
 * named. A new report replaces its source's part of the list but carries over when a track was
 * first named and whether it was heard. Claims and audio are compared by core::track_key, so
 * differently written tags that give the same key count as one track.
 */
#include "listening/witness_fusion.hpp"

#include <algorithm>

namespace corvane::listening {

namespace {

std::string text_of(const std::string& artist, const std::string& title) { return artist + " — " + title; }

}  // namespace

void WitnessFusion::note_claims(const std::string& source, const std::string& label,
                                const std::vector<witness::WitnessTrack>& tracks, double now) {
  // Built apart from claims_, whose old entries are still needed for `since` and `heard` until
  // forget drops them.
  std::vector<WitnessClaim> kept;
  for (const witness::WitnessTrack& track : tracks) {
    std::string key = core::track_key(track.artist, track.title);
    if (key == core::kNoTrackKey) continue;
    auto before = std::find_if(claims_.begin(), claims_.end(), [&](const WitnessClaim& claim) {
      return claim.track.source == source && claim.key == key;
    });
    WitnessClaim claim{track, key, label, now, false};
    // Set to the name passed in, which is what the search above and forget compare.
    claim.track.source = source;
    if (before != claims_.end()) {
      claim.since = before->since;
      claim.heard = before->heard;
    }
    kept.push_back(std::move(claim));
  }
  forget(source);
  claims_.insert(claims_.end(), kept.begin(), kept.end());
  // Stable, so tracks first named in the same report, which share a `since`, keep the source's
  // order.
  std::stable_sort(claims_.begin(), claims_.end(), [](const WitnessClaim& a, const WitnessClaim& b) { return a.since > b.since; });
}

void WitnessFusion::forget(const std::string& source) {
  std::erase_if(claims_, [&](const WitnessClaim& claim) { return claim.track.source == source; });
}

// The pointer leads into claims_ and holds only until the next note_claims or forget.
const WitnessClaim* WitnessFusion::agreeing(const core::Record& heard) const {
  if (claims_.empty()) return nullptr;
  std::string key = core::track_key(heard);
  for (const WitnessClaim& claim : claims_) {
    if (claim.key == key) return &claim;
  }
  return nullptr;
}

void WitnessFusion::note_heard(const core::Record& heard) {
  std::string key = core::track_key(heard);
  last_heard_key_ = key;
  last_heard_text_ = text_of(core::record_text(heard, "artist"), core::record_text(heard, "title"));
  // Marks the claims held now; one added later starts as not heard, even for this same track.
  for (WitnessClaim& claim : claims_) {
    if (claim.key == key) claim.heard = true;
  }
}

std::string WitnessFusion::explanation(double now) const {
  if (claims_.empty()) return {};
  // Looks through all claims, so a track loaded since does not hide an agreement on an older one.
  if (last_heard_key_) {
    for (const WitnessClaim& claim : claims_) {
      if (claim.key == *last_heard_key_) {
        return "The audio and " + claim.label + " agree: " + text_of(claim.track.artist, claim.track.title);
      }
    }
  }
  // The newest claim: why it is not on screen.
  const WitnessClaim& newest = claims_.front();
  std::string named = newest.label + " names " + text_of(newest.track.artist, newest.track.title);
  // With the default of 20, a claim made at 100 reads "not heard yet" at 119 and "not heard — not
  // shown" from 120.
  if (!newest.heard) named += now - newest.since >= unheard_after_ ? ", not heard — not shown" : ", not heard yet";
  // The audio names another track: it wins, and the DJ reads what it heard.
  if (last_heard_key_) return "The audio hears " + last_heard_text_ + "; " + named;
  return named;
}

core::Record with_witness_tags(const core::Record& heard, const WitnessClaim& claim) {
  core::Record named = heard;
  named["artist"] = claim.track.artist;
  named["title"] = claim.track.title;
  return named;
}

}  // namespace corvane::listening
