// Turns a posted sound file into the 16 kHz mono 16-bit samples the signature is made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "recognition/signature.hpp"

namespace corvane::recognition {

// The web service's clients never send more than 12 s.
inline constexpr std::size_t kMaxSignatureSamples = 12 * kSignatureSampleRate;

// Decodes a WAV-family file (RIFF/RIFX WAVE, RF64, Wave64) in 8/16/24/32-bit integer, float,
// double, µ-law or A-law, any channel count and rate; NaN and infinite samples are silence
// and no more frames are read than the bytes can hold. Averages the channels and resamples to 16 kHz. Keeps the last
// `max_samples` samples: the most recent sound is what is playing now. A 16 kHz mono
// 16-bit file comes out bit for bit. Throws AudioDecodeError when the bytes are not a
// readable sound file or hold no sound.
std::vector<std::int16_t> decode_audio(std::string_view file_bytes, std::size_t max_samples = kMaxSignatureSamples);

}  // namespace corvane::recognition
