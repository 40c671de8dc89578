// library_held_out STORE_FOLDER QUERIES MUSIC_FILE...
// Asks the library about QUERIES excerpts of music it does not hold and counts the matches
// (every one is false), for false-match rates in the thousands without a sox run and a
// process per excerpt.
//
// Each file is decoded once; excerpts are cut from it in turn at spread offsets, 10 s and
// 5 s long, clean or with pink noise at 10 dB SNR, played at 0.92 to 1.08 of its speed
// (resampled: pitch follows). Prints one JSON line per false match and a summary line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "library/music_library.hpp"

namespace lib = corvane::library;

namespace {

// Pink noise (Paul Kellet's filter on white noise) at `snr_db` below the excerpt's level.
void add_pink_noise(std::vector<float>& samples, double snr_db, std::mt19937& random) {
  double power = 0;
  for (float s : samples) power += static_cast<double>(s) * s;
  const double level = std::sqrt(power / std::max<std::size_t>(samples.size(), 1));
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::vector<float> noise(samples.size());
  float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  double noise_power = 0;
  for (float& n : noise) {
    float w = white(random);
    b0 = 0.99886f * b0 + w * 0.0555179f;
    b1 = 0.99332f * b1 + w * 0.0750759f;
    b2 = 0.96900f * b2 + w * 0.1538520f;
    b3 = 0.86650f * b3 + w * 0.3104856f;
    b4 = 0.55000f * b4 + w * 0.5329522f;
    b5 = -0.7616f * b5 - w * 0.0168980f;
    n = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f;
    b6 = w * 0.115926f;
    noise_power += static_cast<double>(n) * n;
  }
  const double gain = level / std::sqrt(noise_power / std::max<std::size_t>(noise.size(), 1)) / std::pow(10.0, snr_db / 20);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += static_cast<float>(gain) * noise[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: library_held_out STORE_FOLDER QUERIES MUSIC_FILE...\n");
    return 2;
  }
  lib::MusicLibrary library(argv[1]);
  const long queries = std::atol(argv[2]);
  std::vector<std::vector<float>> tracks;
  for (int i = 3; i < argc; ++i) {
    try {
      tracks.push_back(lib::decode_file(argv[i]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "skipping %s: %s\n", argv[i], e.what());
    }
  }
  if (tracks.empty()) return 1;
  std::mt19937 random(29);
  const double speeds[] = {1.0, 0.92, 0.96, 1.04, 1.08};
  long matched = 0, asked = 0;
  double cpu_ms = 0;
  for (long q = 0; q < queries; ++q) {
    const std::vector<float>& track = tracks[static_cast<std::size_t>(q) % tracks.size()];
    const double seconds = q % 2 == 0 ? 10.0 : 5.0;
    const double speed = speeds[(q / 2) % std::size(speeds)];
    const bool noisy = (q / 10) % 2 == 0;
    const auto length = static_cast<std::size_t>(seconds * speed * lib::kFingerprintRate);
    if (track.size() <= length) continue;
    std::uniform_int_distribution<std::size_t> start_of(0, track.size() - length);
    std::vector<float> excerpt(track.begin() + static_cast<std::ptrdiff_t>(start_of(random)), track.end());
    excerpt.resize(length);
    if (speed != 1.0) excerpt = lib::to_fingerprint_rate(excerpt, 1, static_cast<int>(lib::kFingerprintRate * speed));
    if (noisy) add_pink_noise(excerpt, 10.0, random);
    auto started = std::chrono::steady_clock::now();
    auto found = library.identify(excerpt);
    cpu_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ++asked;
    if (found) {
      ++matched;
      std::printf("{\"false_match\":\"%s\",\"score\":%d,\"track_hits\":%d,\"seconds\":%g,\"speed\":%g,\"noisy\":%s}\n",
                  found->track.path.c_str(), found->match.score, found->match.track_hits, seconds, speed,
                  noisy ? "true" : "false");
    }
  }
  std::printf("{\"queries\":%ld,\"false_matches\":%ld,\"identify_ms_mean\":%.1f}\n", asked, matched,
              cpu_ms / std::max(1L, asked));
  return 0;
}
