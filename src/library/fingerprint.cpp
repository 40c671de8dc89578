// Spectrogram on a log-frequency axis, local maxima as peaks, triplets of nearby peaks.
#include "library/fingerprint.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

namespace corvane::library {

namespace {

constexpr int kFftBins = kFftSize / 2 + 1;
// A peak is the loudest point within this many frames and bins either side.
constexpr int kPeakFrames = 10;
constexpr int kPeakBins = 5;
// Quieter than this (dB; a full-scale sine is about +48) is silence, not a peak.
constexpr float kLevelFloor = -10.0f;
// Triplet shape: peaks at least kMinGap frames apart, all within kMaxSpan frames, each
// within kMaxBinGap bins of the previous one; the nearest kFanB and kFanC partners.
constexpr float kMinGap = 3.0f;
constexpr float kMaxSpan = 62.0f;
constexpr int kMaxBinGap = 18;
constexpr int kFanB = 3;
constexpr int kFanC = 1;
constexpr int kRatioLevels = 16;

// Hash layout, low bits first: ratio 4, gap a→b 6, gap b→c 6, band 3, loudness order 2.
constexpr int kBandShift = 16;
constexpr std::uint32_t kBandMask = 0x7u << kBandShift;

struct LogBin {
  int first = 0;  // FFT bins first..last are pooled (max) into this log bin
  int last = -1;
  float at = 0;   // otherwise interpolated at this fractional FFT bin
};

std::vector<LogBin> log_bin_table() {
  std::vector<LogBin> table(kLogBins);
  const double bin_hz = static_cast<double>(kFingerprintRate) / kFftSize;
  for (int k = 0; k < kLogBins; ++k) {
    double centre = kLowestFrequency * std::exp2(static_cast<double>(k) / kBinsPerOctave);
    double low = centre * std::exp2(-0.5 / kBinsPerOctave);
    double high = centre * std::exp2(0.5 / kBinsPerOctave);
    table[k].first = static_cast<int>(std::ceil(low / bin_hz));
    table[k].last = std::min(static_cast<int>(std::floor(high / bin_hz)), kFftBins - 1);
    table[k].at = static_cast<float>(centre / bin_hz);
  }
  return table;
}

// Maximum over a window of ±radius along one axis (stride apart), for count positions.
void running_max(const float* in, float* out, int count, int stride, int radius) {
  for (int i = 0; i < count; ++i) {
    int low = std::max(0, i - radius), high = std::min(count - 1, i + radius);
    float best = in[static_cast<std::ptrdiff_t>(low) * stride];
    for (int j = low + 1; j <= high; ++j) best = std::max(best, in[static_cast<std::ptrdiff_t>(j) * stride]);
    out[static_cast<std::ptrdiff_t>(i) * stride] = best;
  }
}

// Offset of a parabola's top through three neighbouring values, within ±0.5.
float vertex(float before, float at, float after) {
  float curvature = before - 2 * at + after;
  if (curvature >= 0) return 0;
  return std::clamp(0.5f * (before - after) / curvature, -0.5f, 0.5f);
}

std::uint32_t quantised_gap(float from, float to) {
  int gap = static_cast<int>(std::lround(to - from));
  return static_cast<std::uint32_t>(std::clamp(gap, -kMaxBinGap - 13, kMaxBinGap + 13) + 31) & 0x3f;
}

std::uint32_t hash_of(const Peak& a, const Peak& b, const Peak& c) {
  float ratio = (b.frame - a.frame) / (c.frame - a.frame);
  auto level = static_cast<std::uint32_t>(std::clamp(static_cast<int>(ratio * kRatioLevels), 0, kRatioLevels - 1));
  auto band = static_cast<std::uint32_t>(std::clamp(static_cast<int>(a.bin) / kBandBins, 0, 7));
  std::uint32_t loudness = (a.level > b.level ? 1u : 0u) | (b.level > c.level ? 2u : 0u);
  return level | quantised_gap(a.bin, b.bin) << 4 | quantised_gap(b.bin, c.bin) << 10 | band << kBandShift |
         loudness << 19;
}

// The triplets that start at peaks[i]: its nearest kFanB partners, each with its nearest
// kFanC (peaks in frame order).
void prints_of(const std::vector<Peak>& peaks, std::size_t i, std::vector<Print>& prints) {
  const std::size_t count = peaks.size();
  auto near = [](const Peak& from, const Peak& to) { return std::abs(to.bin - from.bin) <= kMaxBinGap; };
  const Peak& a = peaks[i];
  int partners_b = 0;
  for (std::size_t j = i + 1; j < count && partners_b < kFanB; ++j) {
    const Peak& b = peaks[j];
    if (b.frame - a.frame > kMaxSpan - kMinGap) break;
    if (b.frame - a.frame < kMinGap || !near(a, b)) continue;
    ++partners_b;
    int partners_c = 0;
    for (std::size_t k = j + 1; k < count && partners_c < kFanC; ++k) {
      const Peak& c = peaks[k];
      if (c.frame - a.frame > kMaxSpan) break;
      if (c.frame - b.frame < kMinGap || !near(b, c)) continue;
      ++partners_c;
      prints.push_back(Print{hash_of(a, b, c), a.frame, c.frame - a.frame, a.bin});
    }
  }
}

}  // namespace

struct FftDeleter {
  void operator()(kiss_fftr_state* state) const { kiss_fftr_free(state); }
};

// One frame of samples to one row of kLogBins levels in dB.
struct Fingerprinter::Spectrum {
  std::vector<LogBin> table = log_bin_table();
  std::unique_ptr<kiss_fftr_state, FftDeleter> fft{kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr)};
  std::vector<float> window = hann_window(), input = std::vector<float>(kFftSize), power = std::vector<float>(kFftBins);
  std::vector<kiss_fft_cpx> output = std::vector<kiss_fft_cpx>(kFftBins);

  static std::vector<float> hann_window() {
    std::vector<float> window(kFftSize);
    for (int i = 0; i < kFftSize; ++i) window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / kFftSize);
    return window;
  }

  void row(const float* frame, float* levels) {
    // Digital silence (the zeros of a sparse or padded file) needs no transform.
    if (std::all_of(frame, frame + kFftSize, [](float sample) { return sample == 0.0f; })) {
      std::fill(power.begin(), power.end(), 0.0f);
    } else {
      for (int i = 0; i < kFftSize; ++i) input[i] = frame[i] * window[i] * 32768.0f / kFftSize;
      kiss_fftr(fft.get(), input.data(), output.data());
      for (int i = 0; i < kFftBins; ++i) power[i] = output[i].r * output[i].r + output[i].i * output[i].i;
    }
    for (int k = 0; k < kLogBins; ++k) {
      const LogBin& bin = table[k];
      float value = 0;
      if (bin.first <= bin.last) {
        for (int i = bin.first; i <= bin.last; ++i) value = std::max(value, power[i]);
      } else {
        int below = static_cast<int>(bin.at);
        float weight = bin.at - static_cast<float>(below);
        value = power[below] * (1 - weight) + power[below + 1] * weight;
      }
      levels[k] = 10.0f * std::log10(value + 1e-10f);
    }
  }
};

Fingerprinter::Fingerprinter() : spectrum_(std::make_unique<Spectrum>()) {}
Fingerprinter::~Fingerprinter() = default;

void Fingerprinter::add(std::span<const float> samples) {
  samples_added_ += samples.size();
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t used = 0;
  for (; used + kFftSize <= pending_.size(); used += kHop) add_frame(pending_.data() + used);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

void Fingerprinter::add_frame(const float* frame) {
  std::vector<float> levels(kLogBins), along(kLogBins);
  spectrum_->row(frame, levels.data());
  running_max(levels.data(), along.data(), kLogBins, 1, kPeakBins);
  levels_.push_back(std::move(levels));
  along_bins_.push_back(std::move(along));
  ++rows_;
  // A frame's peaks are known once the rows kPeakFrames after it are.
  while (peaks_done_ + kPeakFrames < rows_) find_peaks_at(peaks_done_++, rows_);
  make_prints_before(static_cast<float>(peaks_done_) - 0.5f);
}

// The peaks of one frame, given the frames known so far (all of them at the end): a peak is
// the loudest point within kPeakFrames frames and kPeakBins bins either side.
void Fingerprinter::find_peaks_at(std::int64_t f, std::int64_t frames) {
  auto level = [&](std::int64_t row, int k) { return levels_[static_cast<std::size_t>(row - first_row_)][k]; };
  if (f >= 1 && f + 1 < frames) {
    const std::int64_t low = std::max<std::int64_t>(0, f - kPeakFrames), high = std::min(frames - 1, f + kPeakFrames);
    for (int k = 1; k + 1 < kLogBins; ++k) {
      float at = level(f, k);
      if (at < kLevelFloor) continue;
      float around = along_bins_[static_cast<std::size_t>(low - first_row_)][k];
      for (std::int64_t r = low + 1; r <= high; ++r) around = std::max(around, along_bins_[static_cast<std::size_t>(r - first_row_)][k]);
      if (at != around) continue;
      Peak peak;
      peak.frame = static_cast<float>(f) + vertex(level(f - 1, k), at, level(f + 1, k));
      peak.bin = static_cast<float>(k) + vertex(level(f, k - 1), at, level(f, k + 1));
      peak.level = at;
      peaks_.push_back(peak);
    }
  }
  // Rows before the next frame's window are no longer needed.
  while (first_row_ < f + 1 - kPeakFrames) {
    levels_.pop_front();
    along_bins_.pop_front();
    ++first_row_;
  }
}

// Prints of the peaks before `frame`, once every peak they may pair with is known (no later
// peak can be before `frame`).
void Fingerprinter::make_prints_before(float frame) {
  std::size_t done = 0;
  for (; done < peaks_.size() && peaks_[done].frame + kMaxSpan < frame; ++done) prints_of(peaks_, done, prints_);
  peaks_.erase(peaks_.begin(), peaks_.begin() + static_cast<std::ptrdiff_t>(done));
}

std::vector<Print> Fingerprinter::finish() {
  while (peaks_done_ < rows_) find_peaks_at(peaks_done_++, rows_);
  for (std::size_t i = 0; i < peaks_.size(); ++i) prints_of(peaks_, i, prints_);
  peaks_.clear();
  return std::move(prints_);
}

std::vector<Print> fingerprint(std::span<const float> samples) {
  Fingerprinter fingerprinter;
  fingerprinter.add(samples);
  return fingerprinter.finish();
}

std::uint32_t with_band(std::uint32_t hash, int band) {
  return (hash & ~kBandMask) | (static_cast<std::uint32_t>(band) << kBandShift & kBandMask);
}

int band_of(std::uint32_t hash) { return static_cast<int>((hash & kBandMask) >> kBandShift); }

}  // namespace corvane::library
