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
#include <deque>
#include <memory>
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

std::vector<Print> fingerprint(std::span<const float> samples);

// The same prints as fingerprint() of the whole recording, from samples handed in as they
// are decoded: it keeps only the few frames and peaks still needed, so memory stays the
// same for a song and a four-hour set.
class Fingerprinter {
 public:
  Fingerprinter();
  ~Fingerprinter();
  Fingerprinter(const Fingerprinter&) = delete;
  Fingerprinter& operator=(const Fingerprinter&) = delete;

  // The next samples, at kFingerprintRate.
  void add(std::span<const float> samples);
  // The prints of everything added (call once, at the end).
  std::vector<Print> finish();
  std::uint64_t samples_added() const { return samples_added_; }

 private:
  struct Spectrum;
  void add_frame(const float* frame);
  void find_peaks_at(std::int64_t frame, std::int64_t frames_known);
  void make_prints_before(float frame);

  std::unique_ptr<Spectrum> spectrum_;
  std::vector<float> pending_;  // samples not yet in a whole frame
  std::uint64_t samples_added_ = 0;
  // Spectrogram rows still inside some frame's peak window: levels, and their maximum along
  // the frequency axis, from frame `first_row_` on.
  std::deque<std::vector<float>> levels_, along_bins_;
  std::int64_t first_row_ = 0, rows_ = 0, peaks_done_ = 0;
  std::vector<Peak> peaks_;  // whose prints are not all made yet, in frame order
  std::vector<Print> prints_;
};

// The hash with its band field replaced (for probing a neighbouring band).
std::uint32_t with_band(std::uint32_t hash, int band);
int band_of(std::uint32_t hash);

}  // namespace corvane::library
