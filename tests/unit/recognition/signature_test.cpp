// Signatures of the reference recordings, byte for byte, in both sub-bin variants.
#include <gtest/gtest.h>

#include <sstream>

#include "recognition/audio_decode.hpp"
#include "recognition/signature.hpp"
#include "unit/recognition/fixture_files.hpp"

namespace corvane::recognition {
namespace {

using testing::read_bytes;
using testing::read_json;
using testing::recognition_data;

// Compares generated signatures with recorded ones and explains a mismatch in terms of peaks. A
// test decodes a recording, builds its signature and compares the data URI with the one stored in
// the JSON beside it; if they differ, first_difference decodes both URIs and describe prints the
// peaks where they part. Because that report depends on the signature reader, a second test checks
// the reader against recorded peaks, and a last one checks that it throws on damaged input.
std::string describe(const SignaturePeak& p) {
  std::ostringstream out;
  out << "[band " << p.band << ", pass " << p.fft_pass << ", magnitude " << p.magnitude << ", bin " << p.corrected_bin << "]";
  return out.str();
}

// Where two signatures part: the first differing peak in stored order, and the counts.
std::string first_difference(const std::string& actual_uri, const std::string& expected_uri) {
  Signature actual = decode_signature_uri(actual_uri);
  Signature expected = decode_signature_uri(expected_uri);
  std::ostringstream out;
  out << "samples " << actual.number_samples << " vs " << expected.number_samples << "; peaks " << actual.peaks.size()
      << " vs " << expected.peaks.size();
  // Runs to the longer list's end, so a surplus peak is reported as well. With 3 peaks against 4
  // and the first three equal, it reports peak 3 as "none" against the fourth.
  for (std::size_t i = 0; i < std::max(actual.peaks.size(), expected.peaks.size()); ++i) {
    bool have_a = i < actual.peaks.size();
    bool have_e = i < expected.peaks.size();
    if (have_a && have_e && actual.peaks[i] == expected.peaks[i]) continue;
    out << "; first difference at peak " << i << ": got " << (have_a ? describe(actual.peaks[i]) : "none")
        << ", expected " << (have_e ? describe(expected.peaks[i]) : "none");
    break;
  }
  return out.str();
}

class ReferenceSignature : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceSignature, MatchesByteForByteInBothVariants) {
  std::string name = GetParam();
  auto expected = read_json(recognition_data("signatures/" + name + ".json"));
  auto samples = decode_audio(read_bytes(recognition_data("signatures/" + name + ".wav")));

  const auto& direct = expected.at("direct").as_object();
  // Uses the default interpolation, which belongs to the "direct" record; the signed variant is
  // requested explicitly further down.
  Signature clamped = make_signature(samples);
  EXPECT_EQ(clamped.number_samples, direct.at("number_samples").to_number<std::uint32_t>());
  EXPECT_EQ(clamped.samplems(), direct.at("samplems").to_number<std::int64_t>());
  std::string expected_uri(direct.at("uri").as_string());
  // Counts the raw encoded bytes, before they become the text of the data URI.
  EXPECT_EQ(clamped.encode().size(), direct.at("bytes").to_number<std::size_t>());
  // Compared inside EXPECT_TRUE so that a failure prints the first differing peak instead of two
  // long URIs. The message, and with it the decoding, is evaluated only on failure.
  EXPECT_TRUE(clamped.data_uri() == expected_uri) << first_difference(clamped.data_uri(), expected_uri);

  std::string signed_uri(expected.at("direct_signed_variant").at("uri").as_string());
  std::string actual_signed = make_signature(samples, Interpolation::signed_offset).data_uri();
  EXPECT_TRUE(actual_signed == signed_uri) << first_difference(actual_signed, signed_uri);
}

// The reader behind the diagnostics above must itself agree with the recorded peaks.
TEST_P(ReferenceSignature, ReadsBackTheRecordedPeaks) {
  std::string name = GetParam();
  auto direct = read_json(recognition_data("signatures/" + name + ".json")).at("direct").as_object();
  Signature read = decode_signature_uri(direct.at("uri").as_string());
  const auto& peaks = direct.at("peaks").as_array();
  // Has to stop the test on a mismatch, because the loop indexes read.peaks by the recorded count.
  ASSERT_EQ(read.peaks.size(), peaks.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const auto& p = peaks[i].as_array();
    // Each recorded peak is an array of four numbers, read by position, so their order in the JSON
    // must match the order of this initialiser.
    SignaturePeak recorded{p[0].to_number<int>(), p[1].to_number<std::uint32_t>(), p[2].to_number<std::uint16_t>(),
                           p[3].to_number<std::uint16_t>()};
    ASSERT_EQ(read.peaks[i], recorded) << "peak " << i;
  }
}

// Each name stands for a pair in the signatures folder, a .wav and a .json; a new entry needs
// both.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceSignature,
                         ::testing::Values("chords_6s", "dither_3s", "gaps_12s", "melody_5s", "pinknoise_5s",
                                           "silence_3s", "speech", "sweep_8s"));

TEST(SignatureReader, RejectsDamagedSignatures) {
  std::string good = make_signature(decode_audio(read_bytes(recognition_data("signatures/dither_3s.wav")))).encode();
  std::string flipped = good;
  // Flips a single bit and leaves the length unchanged, so the checksum has to catch it. The copy
  // keeps the good bytes intact for the shortened case below.
  flipped[60] = static_cast<char>(flipped[60] ^ 1);
  EXPECT_THROW(decode_signature(flipped), std::invalid_argument);              // CRC no longer matches
  EXPECT_THROW(decode_signature(good.substr(0, 50)), std::invalid_argument);  // shorter than its header
  EXPECT_THROW(decode_signature_uri("data:text/plain;base64,AAAA"), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::recognition
