// Cost of the web recognition's local work: the signature of 12 s, decoding and resampling.
#include <benchmark/benchmark.h>

#include <numbers>
#include <random>

#include "recognition/audio_decode.hpp"
#include "recognition/signature.hpp"
#include "unit/recognition/wav_maker.hpp"

namespace {

using namespace corvane::recognition;

// Music-like input: a few moving tones over noise, so the peak search has work to do.
std::vector<float> busy_signal(double seconds, int rate, int channels) {
  // The fixed seed gives the same noise on each run, so timings and the peak count can be compared
  // between runs.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    // The second tone's frequency is the slope of its phase, 1320 * (1 + 0.02 * t), so it climbs
    // from 1320 Hz to about 1637 Hz at 12 s. The three amplitudes add up to 0.45 at most, which
    // leaves the noise ample room before the 16-bit range clips.
    double v = 0.2 * std::sin(2 * std::numbers::pi * (440 + 30 * std::sin(t)) * t) + 0.15 * std::sin(2 * std::numbers::pi * 1320 * t * (1 + 0.01 * t)) +
               0.1 * std::sin(2 * std::numbers::pi * 3100 * t);
    // Samples are interleaved by frame: the channels share the tones, but each draws its own
    // noise, so a stereo pair is not identical.
    for (int ch = 0; ch < channels; ++ch) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] = static_cast<float>(v) + noise(random);
  }
  return out;
}

void BM_Signature12s16k(benchmark::State& state) {
  auto wav = corvane::testing::make_wav(busy_signal(12.0, 16000, 1), 1, 16000, SF_FORMAT_PCM_16);
  // Decoded once ahead of the loop, so the timing covers the signature alone.
  auto samples = decode_audio(wav);
  for (auto _ : state) {
    auto signature = make_signature(samples);
    benchmark::DoNotOptimize(signature.peaks.data());
  }
  // The loop's signature is gone by now, so one more is made, untimed, to count its peaks.
  state.counters["peaks"] = static_cast<double>(make_signature(samples).peaks.size());
}
BENCHMARK(BM_Signature12s16k)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_DecodeResample12s48kStereo(benchmark::State& state) {
  // 576000 frames of two channels, built untimed; decoding is what the loop repeats.
  auto wav = corvane::testing::make_wav(busy_signal(12.0, 48000, 2), 2, 48000, SF_FORMAT_PCM_16);
  for (auto _ : state) {
    auto samples = decode_audio(wav);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_DecodeResample12s48kStereo)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
