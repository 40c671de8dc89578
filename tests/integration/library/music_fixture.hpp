// Real music for the library tests: tracks from Debian's asc-music package (installed by
// scripts/setup), excerpts cut with sox into a temporary folder at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/audio_file.hpp"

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

}  // namespace corvane::testing
