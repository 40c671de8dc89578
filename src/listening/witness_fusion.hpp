// The DJ software as a second witness beside the audio. The software names what is loaded
// on its decks, with the DJ's own tags; the audio names what is heard. Their agreement is
// the strongest evidence there is, so it confirms a track at once. A track the software
// names alone (loaded, cued, on a closed fader) is never put on air by it; a track the audio
// names alone goes through the ordinary vote, and the audio wins.
//
// Thread: the pipeline's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/track.hpp"
#include "witness/witness_source.hpp"

namespace corvane::listening {

// One track a source names now, since when (the pipeline's clock).
struct WitnessClaim {
  witness::WitnessTrack track;
  std::string key;    // its track key
  std::string label;  // the source's name as the DJ reads it
  double since = 0;
  bool heard = false;  // the audio has named it since it was claimed
};

class WitnessFusion {
 public:
  // A track named only by the software for this long is reported as not heard.
  explicit WitnessFusion(double unheard_after_seconds = 20) : unheard_after_(unheard_after_seconds) {}

  // What a source names now (newest first), replacing what it named before; a track it
  // keeps naming keeps its first time.
  void note_claims(const std::string& source, const std::string& label, const std::vector<witness::WitnessTrack>& tracks,
                   double now);
  // The source is off or gone: its claims go with it.
  void forget(const std::string& source);
  bool any_claims() const { return !claims_.empty(); }

  // The claim that names what the audio named, or null. The newest claim first when two
  // sources agree.
  const WitnessClaim* agreeing(const core::Record& heard) const;
  // The audio named `heard` (with or without a witness agreeing).
  void note_heard(const core::Record& heard);

  // Why the track on screen is what it is, as the control page says it; empty without claims.
  std::string explanation(double now) const;

 private:
  double unheard_after_;
  std::vector<WitnessClaim> claims_;  // newest first
  std::optional<std::string> last_heard_key_;
  std::string last_heard_text_;  // "Artist — Title"
};

// `heard` (its artwork and what else the audio's source adds) under the claim's artist and
// title: the DJ's own tags.
core::Record with_witness_tags(const core::Record& heard, const WitnessClaim& claim);

}  // namespace corvane::listening
