// Real music for the library tests: tracks from Debian's asc-music package (installed by
// scripts/setup), excerpts cut with sox into a temporary folder at test time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/audio_file.hpp"
#include "library/fingerprint.hpp"

namespace corvane::testing {

inline const std::filesystem::path kAscMusic = "/usr/share/games/asc/music";
// Two tracks go into the library, the third stays out.
inline const std::filesystem::path kFrontiers = kAscMusic / "frontiers.mp3";
inline const std::filesystem::path kMachineWars = kAscMusic / "machine_wars.mp3";
inline const std::filesystem::path kHeldOut = kAscMusic / "time_to_strike.mp3";

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// `seconds` of `source` from `start` as heard when played with `effect` ("speed": pitch and
// tempo together, "tempo": key lock) at `factor`; 16 kHz mono 16-bit WAV like the page sends.
inline void cut_excerpt(const std::filesystem::path& source, double start, double seconds,
                        const std::filesystem::path& out, const std::string& effect = "", double factor = 1.0) {
  std::string command = "sox -q " + quoted(source) + " -r 16000 -c 1 -b 16 " + quoted(out) + " trim " +
                        std::to_string(start) + " " + std::to_string(seconds * factor);
  if (!effect.empty()) command += " " + effect + " " + std::to_string(factor);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline std::vector<float> excerpt_samples(const std::filesystem::path& source, double start, double seconds,
                                          const std::filesystem::path& scratch, const std::string& effect = "",
                                          double factor = 1.0) {
  cut_excerpt(source, start, seconds, scratch, effect, factor);
  return library::decode_file(scratch);
}

inline double rms(const std::vector<float>& samples) {
  double power = 0;
  for (float s : samples) power += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(power / static_cast<double>(samples.size()));
}

// `b` added to `a` (as long as the shorter of the two) at `db` relative to `a`'s loudness.
inline std::vector<float> mixed(std::vector<float> a, const std::vector<float>& b, double db) {
  const double gain = rms(a) / std::max(rms(b), 1e-9) * std::pow(10.0, db / 20);
  a.resize(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += static_cast<float>(gain * b[i]);
  return a;
}

// The samples with sox's (repeatable) pink noise `snr_db` below their loudness.
inline std::vector<float> with_pink_noise(const std::vector<float>& samples, double snr_db,
                                          const std::filesystem::path& scratch) {
  double seconds = static_cast<double>(samples.size()) / library::kFingerprintRate + 0.1;
  std::string command = "sox -q -R -n -r 16000 -c 1 -b 16 " + quoted(scratch) + " synth " + std::to_string(seconds) +
                        " pinknoise";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return mixed(samples, library::decode_file(scratch), -snr_db);
}

}  // namespace corvane::testing
