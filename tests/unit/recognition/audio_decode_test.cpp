// Decoding posted sound files into 16 kHz mono 16-bit samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <cstring>
#include <numbers>

#include "recognition/audio_decode.hpp"
#include "recognition/recognition_error.hpp"
#include "recognition/signature.hpp"
#include "unit/recognition/fixture_files.hpp"
#include "unit/recognition/wav_maker.hpp"

namespace corvane::recognition {
namespace {

using testing::make_wav;
using testing::read_bytes;
using testing::recognition_data;
using testing::sine;

// Feeds decode_audio with WAV bytes, recorded or built in memory by make_wav, and checks the 16
// kHz mono samples it returns. Samples already in the target format must come through bit for bit;
// other formats are judged by comparison with a computed tone. Further tests cover the limit to
// the last 12 seconds, the refusal of unsuitable input with AudioDecodeError, and the silencing of
// values that are not finite. Each test stands alone.
TEST(DecodeAudio, Keeps16kHzMono16BitSamplesUnchanged) {
  std::string wav = read_bytes(recognition_data("signatures/speech.wav"));  // odd sample count
  // Confirms that the samples start right after a plain 44-byte header: the "data" tag at 36, then
  // its 4-byte size. The count and the copy below rely on it.
  ASSERT_EQ(wav.compare(36, 4, "data"), 0);
  std::vector<std::int16_t> stored((wav.size() - 44) / 2);
  std::memcpy(stored.data(), wav.data() + 44, stored.size() * 2);

  EXPECT_EQ(decode_audio(wav), stored);
}

struct FormatCase {
  const char* name;
  int subformat;
  int channels;
  int rate;
};

// Lets GoogleTest name the format in failure output instead of dumping the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class DecodeFormat : public ::testing::TestWithParam<FormatCase> {};

// A 1 kHz tone at half scale must come out as that tone at 16 kHz, whatever the file's
// format. Stereo files carry 0.8 and 0.2 of it: only their average is the tone.
TEST_P(DecodeFormat, GivesTheToneAt16kHz) {
  const auto& c = GetParam();
  constexpr double kSeconds = 1.5;
  auto tone = sine(1000.0, 0.5, kSeconds, c.rate, c.channels);
  if (c.channels == 2) {
    for (std::size_t i = 0; i < tone.size(); i += 2) {
      // The channels become 0.5 × 1.6 = 0.8 and 0.5 × 0.4 = 0.2. Taking one channel alone would be
      // off by 60 percent, far beyond the tolerance below.
      tone[i] *= 1.6f;
      tone[i + 1] *= 0.4f;
    }
  }
  auto samples = decode_audio(make_wav(tone, c.channels, c.rate, c.subformat));

  // 1.5 s at 16 kHz is 24000 samples; two either way are allowed for rounding in the resampler.
  EXPECT_NEAR(static_cast<double>(samples.size()), kSeconds * kSignatureSampleRate, 2.0);
  double error = 0;
  double power = 0;
  std::size_t margin = 200;  // the resampler's edges
  // Adding the margin to i, rather than subtracting it from the size, keeps the unsigned
  // arithmetic from wrapping when the result is shorter than the margin.
  for (std::size_t i = margin; i + margin < samples.size(); ++i) {
    double want = 0.5 * 32768.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kSignatureSampleRate);
    error += (samples[i] - want) * (samples[i] - want);
    power += want * want;
  }
  // Compares the error's root mean square with the tone's own. It catches delay as well as wrong
  // level: at 1 kHz a shift of one sample is about 0.39 radians and gives an error near 0.39.
  EXPECT_LT(std::sqrt(error / power), 0.02) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeFormat,
                         ::testing::Values(FormatCase{"u8_mono_8k", SF_FORMAT_PCM_U8, 1, 8000},
                                           FormatCase{"s16_stereo_16k", SF_FORMAT_PCM_16, 2, 16000},
                                           FormatCase{"s16_mono_22050", SF_FORMAT_PCM_16, 1, 22050},
                                           FormatCase{"s24_stereo_44100", SF_FORMAT_PCM_24, 2, 44100},
                                           FormatCase{"s32_mono_48k", SF_FORMAT_PCM_32, 1, 48000},
                                           FormatCase{"float_stereo_48k", SF_FORMAT_FLOAT, 2, 48000},
                                           FormatCase{"float_mono_16k", SF_FORMAT_FLOAT, 1, 16000}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DecodeAudio, ConvertsTheStereo44kReferenceRecording) {
  auto samples = decode_audio(read_bytes(recognition_data("signatures/stereo_44k1_4s.wav")));
  EXPECT_NEAR(static_cast<double>(samples.size()), 4.0 * kSignatureSampleRate, 2.0);
  // The length alone would also fit silence; the peaks show that the sound itself survived.
  EXPECT_GT(make_signature(samples).peaks.size(), 10u);
}

TEST(DecodeAudio, KeepsOnlyTheLast12Seconds) {
  // 15 s of a ramp at 16 kHz: the kept part must be exactly the file's tail.
  std::vector<float> ramp(15 * kSignatureSampleRate);
  // The ramp climbs from -10000 to 9999 and repeats every 20000 samples. The cast to int comes
  // before the subtraction, which would wrap in an unsigned type. Dividing by 32768 lets 16-bit
  // storage return the same integers.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(static_cast<int>(i % 20000) - 10000) / 32768.0f;
  auto samples = decode_audio(make_wav(ramp, 1, kSignatureSampleRate, SF_FORMAT_PCM_16));
  ASSERT_EQ(samples.size(), kMaxSignatureSamples);
  std::size_t skipped = ramp.size() - kMaxSignatureSamples;
  // Of 240000 samples, 192000 are kept and 48000 skipped, so the first value is 48000 % 20000 -
  // 10000 = -2000. Neighbours differ by one, so a cut that is off by a single sample shows.
  EXPECT_EQ(samples.front(), static_cast<int>(skipped % 20000) - 10000);
  EXPECT_EQ(samples.back(), static_cast<int>((ramp.size() - 1) % 20000) - 10000);

  // 48 kHz stereo: a tone in the first 2 s only, so nothing of it may reach the kept 12 s.
  auto early_tone = sine(440.0, 0.5, 15.0, 48000, 2);
  // 2 s × 48000 frames × 2 channels is the index where silence starts. The kept part begins at 3
  // s, which leaves a second of silence for the resampler to settle.
  std::fill(early_tone.begin() + 2 * 48000 * 2, early_tone.end(), 0.0f);
  auto resampled = decode_audio(make_wav(early_tone, 2, 48000, SF_FORMAT_PCM_16));
  ASSERT_EQ(resampled.size(), kMaxSignatureSamples);
  EXPECT_EQ(*std::max_element(resampled.begin(), resampled.end()), 0);
}

TEST(DecodeAudio, RefusesBytesThatAreNoSoundFile) {
  // A well-formed file without a single sample must be refused too, not returned as an empty
  // result.
  std::string header_only = make_wav({}, 1, 16000, SF_FORMAT_PCM_16);
  // The explicit length of 23 carries the zero bytes of the size field, which would otherwise cut
  // the string short.
  for (const std::string& bytes : {std::string(), std::string("RIFF\x24\x00\x00\x00WAVEfmt garbage", 23),
                                   std::string(2000, '\x7f'), header_only}) {
    try {
      decode_audio(bytes);
      ADD_FAILURE() << "decoded " << bytes.size() << " bytes of non-audio";
    } catch (const AudioDecodeError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("The audio sample")) << e.what();
    }
  }
}

// Samples are WAV; every other container libsndfile reads (FLAC, Ogg, AIFF…) or a WAV
// encoding below a byte per sample could expand a small upload into hours of sound.
TEST(DecodeAudio, AcceptsOnlyTheWavFamily) {
  struct Case {
    const char* name;
    int container;
    int subformat;
    bool accepted;
  };
  const Case cases[] = {
      {"wav pcm16", SF_FORMAT_WAV, SF_FORMAT_PCM_16, true},
      {"wavex pcm24", SF_FORMAT_WAVEX, SF_FORMAT_PCM_24, true},
      {"rf64 float", SF_FORMAT_RF64, SF_FORMAT_FLOAT, true},
      {"w64 pcm16", SF_FORMAT_W64, SF_FORMAT_PCM_16, true},
      {"wav mu-law", SF_FORMAT_WAV, SF_FORMAT_ULAW, true},
      {"flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_16, false},
      {"ogg vorbis", SF_FORMAT_OGG, SF_FORMAT_VORBIS, false},
      {"aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_16, false},
      {"au", SF_FORMAT_AU, SF_FORMAT_PCM_16, false},
      {"wav gsm 6.10", SF_FORMAT_WAV, SF_FORMAT_GSM610, false},
      {"wav ima adpcm", SF_FORMAT_WAV, SF_FORMAT_IMA_ADPCM, false},
  };
  auto tone = sine(440.0, 0.5, 1.0, 16000);
  for (const auto& c : cases) {
    // The same tone is written in each format, so the rows differ only in container and encoding.
    std::string bytes = make_wav(tone, 1, 16000, c.subformat, c.container);
    try {
      auto samples = decode_audio(bytes);
      // Reached only when decoding did not throw, so it fails for formats that should be refused;
      // the handler below checks the opposite case.
      EXPECT_TRUE(c.accepted) << c.name << " decoded to " << samples.size() << " samples";
    } catch (const AudioDecodeError& e) {
      EXPECT_FALSE(c.accepted) << c.name << ": " << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("The audio sample")) << e.what();
    }
  }
}

// A float WAV may hold NaN and infinities: they are silence, and they do not smear over
// their neighbours through the resampler.
TEST(DecodeAudio, NanAndInfinitiesAreSilence) {
  // 16000 Hz needs no rate change and 48000 Hz does, so the values are tested with and without
  // resampling.
  for (int rate : {16000, 48000}) {
    std::vector<float> frames(static_cast<std::size_t>(rate), 0.0f);
    for (std::size_t i = 0; i < frames.size(); i += 97) {
      frames[i] = std::numeric_limits<float>::quiet_NaN();
      if (i + 1 < frames.size()) frames[i + 1] = std::numeric_limits<float>::infinity();
      if (i + 2 < frames.size()) frames[i + 2] = -std::numeric_limits<float>::infinity();
    }
    for (int channels : {1, 2, 3}) {
      std::vector<float> interleaved;
      // Repeats each frame's value in all its channels; three channels also cover mixing beyond
      // stereo.
      for (float v : frames) interleaved.insert(interleaved.end(), static_cast<std::size_t>(channels), v);
      auto samples = decode_audio(make_wav(interleaved, channels, rate, SF_FORMAT_FLOAT));
      ASSERT_FALSE(samples.empty());
      // Minimum and maximum both being 0 means that each sample is 0. One NaN left in place would
      // spread to the outputs whose filter window touches it.
      EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), 0) << rate << " Hz, " << channels << " channels";
      EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 0) << rate << " Hz, " << channels << " channels";
    }
  }
}

}  // namespace
}  // namespace corvane::recognition
