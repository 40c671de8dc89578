// Speed-robust audio fingerprints: spectral peaks on a log-frequency axis, grouped in
// triplets whose hash holds only what a change of playback speed leaves alone.
//
// Played faster by a factor s without key lock, every time interval shrinks by s and every
// frequency rises by s: on a log-frequency axis that is a constant shift, so frequency
// *gaps* between peaks stay, and so do *ratios* of time intervals. With key lock only the
// times change, and the same two quantities stay too. The hash is built from those alone;
// the absolute times and frequencies ride along in the posting so the matcher can estimate
// offset and speed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::library {

// Everything is fingerprinted at this rate: enough for 130 Hz–3.3 kHz, cheap to index.
inline constexpr int kFingerprintRate = 8000;
inline constexpr int kFftSize = 1024;
inline constexpr int kHop = 128;
inline constexpr double kFramesPerSecond = static_cast<double>(kFingerprintRate) / kHop;
inline constexpr int kBinsPerOctave = 24;
inline constexpr int kLogBins = 112;
inline constexpr double kLowestFrequency = 130.0;

struct Peak {
  float frame = 0;  // sub-frame position
  float bin = 0;    // sub-bin position on the log-frequency axis
  float level = 0;  // dB
};

// One triplet: its hash and where its first peak sits.
struct Print {
  std::uint32_t hash = 0;
  float frame = 0;  // first peak's frame
  float span = 0;   // frames from the first to the third peak
  float bin = 0;    // first peak's log-frequency bin
};

// The frequency band of a print's first peak is part of its hash; with pitch moving by up
// to ±8 % a peak near a band edge may land in the next band, so queries probe both.
inline constexpr int kBandBins = 16;
inline constexpr float kBandProbeMargin = 3.0f;

// How many partners a peak takes: the nearest `b` second peaks, and for each the nearest `c`
// third peaks. The index stores few triplets a peak; a query, whose peaks noise, EQ or a
// second track have thinned or crowded, tries more partners, so that the triplets the
// index stored for the same music are among its own. Only the query's cost grows.
struct Fan {
  int b = 3;
  int c = 1;
};
inline constexpr Fan kIndexFan{3, 1};
inline constexpr Fan kQueryFan{3, 1};

std::vector<Peak> find_peaks(std::span<const float> samples);
std::vector<Print> make_prints(const std::vector<Peak>& peaks, Fan fan = kIndexFan);
// What the index stores of a track.
inline std::vector<Print> fingerprint(std::span<const float> samples) { return make_prints(find_peaks(samples)); }
// What a recording is looked up by.
inline std::vector<Print> query_prints(std::span<const float> samples) {
  return make_prints(find_peaks(samples), kQueryFan);
}

// The hash with its band field replaced (for probing a neighbouring band).
std::uint32_t with_band(std::uint32_t hash, int band);
int band_of(std::uint32_t hash);

}  // namespace corvane::library
