// The fingerprint's reason to exist: a change of playback speed, with or without key lock,
// leaves most hashes alone, while different music shares almost none.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "library/audio_file.hpp"
#include "library/fingerprint.hpp"

namespace {

using namespace corvane::library;

// A random melody of decaying tones with overtones, `seconds` long at `rate`, every note
// `tempo` times shorter than written.
std::vector<float> melody(unsigned seed, double seconds, int rate, double tempo = 1.0) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> note(0, 36), length(0.1, 0.4);
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  std::size_t at = 0;
  while (at < out.size()) {
    double frequency = 220.0 * std::exp2(note(random) / 12.0);
    auto count = static_cast<std::size_t>(length(random) / tempo * rate);
    for (std::size_t i = 0; i < count && at + i < out.size(); ++i) {
      double t = static_cast<double>(i) / rate, envelope = std::exp(-4.0 * t);
      out[at + i] += static_cast<float>(0.3 * envelope *
                                        (std::sin(2 * M_PI * frequency * t) + 0.5 * std::sin(4 * M_PI * frequency * t)));
    }
    at += count;
  }
  return out;
}

// Hashes without their frequency band: a pitch change may move a print to the next band,
// which queries cover by probing both.
std::set<std::uint32_t> hashes(const std::vector<float>& samples) {
  std::set<std::uint32_t> out;
  for (const Print& print : fingerprint(samples)) out.insert(with_band(print.hash, 0));
  return out;
}

double shared(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b) {
  std::size_t common = 0;
  for (std::uint32_t hash : a) common += b.count(hash);
  return static_cast<double>(common) / static_cast<double>(a.size());
}

TEST(Fingerprint, HashesSurviveSpeedChangeButNotOtherMusic) {
  const auto original = hashes(melody(7, 20, kFingerprintRate));
  ASSERT_GT(original.size(), 100u);
  struct Case {
    const char* name;
    std::vector<float> samples;
    double least_shared;
    double most_shared;
  };
  // Played at speed s the recording's samples go by s times faster: read them as if they
  // had been recorded at s times the rate.
  auto played_at = [](double speed) {
    auto samples = melody(7, 20, kFingerprintRate);
    return to_fingerprint_rate(samples, 1, static_cast<int>(std::lround(kFingerprintRate * speed)));
  };
  // Key lock: the same notes at the same pitch, each 1/s as long.
  auto tempo = [](double speed) { return melody(7, 20 / speed, kFingerprintRate, speed); };
  const Case cases[] = {
      {"92 % speed", played_at(0.92), 0.25, 1.0},
      {"108 % speed", played_at(1.08), 0.25, 1.0},
      {"95 % tempo", tempo(0.95), 0.5, 1.0},
      {"105 % tempo", tempo(1.05), 0.5, 1.0},
      {"different melody", melody(8, 20, kFingerprintRate), 0.0, 0.05},
  };
  for (const Case& c : cases) {
    double fraction = shared(original, hashes(c.samples));
    EXPECT_GE(fraction, c.least_shared) << c.name;
    EXPECT_LE(fraction, c.most_shared) << c.name;
  }
}

// Indexing hands samples in as they are decoded: however they are cut, the prints are those
// of the whole recording at once.
TEST(Fingerprint, StreamedInAnyChunksGivesThePrintsOfTheWhole) {
  const std::vector<float> samples = melody(11, 40, kFingerprintRate);
  const std::vector<Print> whole = fingerprint(samples);
  ASSERT_GT(whole.size(), 200u);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{127}, std::size_t{kFftSize + 1}, std::size_t{40000}}) {
    SCOPED_TRACE(chunk);
    Fingerprinter streamed;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
      streamed.add(std::span<const float>(samples).subspan(at, std::min(chunk, samples.size() - at)));
    }
    EXPECT_EQ(streamed.samples_added(), samples.size());
    std::vector<Print> prints = streamed.finish();
    ASSERT_EQ(prints.size(), whole.size());
    for (std::size_t i = 0; i < prints.size(); ++i) {
      ASSERT_EQ(prints[i].hash, whole[i].hash) << i;
      ASSERT_EQ(prints[i].frame, whole[i].frame) << i;
    }
  }
}

TEST(Fingerprint, SilenceAndTooShortHaveNoPrints) {
  EXPECT_TRUE(fingerprint(std::vector<float>(kFingerprintRate * 5, 0.0f)).empty());
  EXPECT_TRUE(fingerprint(std::vector<float>(kFftSize - 1, 0.5f)).empty());
  EXPECT_TRUE(fingerprint({}).empty());
}

}  // namespace
