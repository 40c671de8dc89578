// Audio signature of a 16 kHz mono sample as the web recognition service expects it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::recognition {

inline constexpr int kSignatureSampleRate = 16000;

// How a peak's sub-bin offset is stored. The service's open clients send both; `clamped`
// (negative offsets become 0) is what the reference signatures were made with.
enum class Interpolation { clamped, signed_offset };

struct SignaturePeak {
  int band = 0;  // 0..3: 250-519, 520-1449, 1450-3499, 3500-5500 Hz
  std::uint32_t fft_pass = 0;
  std::uint16_t magnitude = 0;
  std::uint16_t corrected_bin = 0;  // in 1/64 of an FFT bin
  bool operator==(const SignaturePeak&) const = default;
};

struct Signature {
  std::uint32_t number_samples = 0;
  std::vector<SignaturePeak> peaks;  // in the order found: frame, then frequency

  // The binary form: header, one section per non-empty band, CRC-32.
  std::string encode() const;
  // "data:audio/vnd.shazam.sig;base64,..." of the binary form.
  std::string data_uri() const;
  // Length of the sample in whole milliseconds.
  std::int64_t samplems() const { return std::int64_t{number_samples} * 1000 / kSignatureSampleRate; }
};

Signature make_signature(std::span<const std::int16_t> samples, Interpolation interpolation = Interpolation::clamped);

// Reads a binary signature back (peaks grouped by band, as stored). For diagnostics and
// tests; throws std::invalid_argument when the bytes are not a well-formed signature.
Signature decode_signature(std::string_view binary);
Signature decode_signature_uri(std::string_view data_uri);

std::uint32_t crc32(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Throws std::invalid_argument on characters outside the standard alphabet.
std::string base64_decode(std::string_view text);

}  // namespace corvane::recognition
