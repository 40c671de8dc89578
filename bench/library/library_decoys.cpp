// library_decoys STORE_FOLDER HOURS MUSIC_FILE...
// Adds decoy tracks to a music library store until it holds HOURS of audio, for query-time
// and size figures at the scale of a big collection.
//
// Decoys are the given music played backwards: music's spectra and peak densities, so the
// postings fill the index like real tracks, but no forward excerpt can match it. Each
// source is fingerprinted backwards at a few real speeds once; further decoys are made from
// those prints as that music would print at another playback speed (times and spans
// scaled, bins shifted: what the fingerprint does under a speed change, hashes kept) with
// its 10-second stretches in a shuffled order. So 1,000 hours take minutes, not a day of
// decoding, and the hash distribution stays that of real music.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>

#include "library/music_library.hpp"

namespace lib = corvane::library;

namespace {

struct Source {
  std::vector<lib::Print> prints;
  double seconds = 0;
};

constexpr float kStretchFrames = 10.0f * static_cast<float>(lib::kFramesPerSecond);

// The source's prints as they would be at `speed`, its stretches reordered by `random`.
std::vector<lib::Print> variant(const Source& source, double speed, std::mt19937& random) {
  auto stretches = static_cast<std::size_t>(source.seconds * lib::kFramesPerSecond / kStretchFrames) + 1;
  std::vector<std::size_t> order(stretches);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  const float shift = static_cast<float>(lib::kBinsPerOctave * std::log2(speed));
  std::vector<lib::Print> out;
  out.reserve(source.prints.size());
  for (lib::Print print : source.prints) {
    auto stretch = static_cast<std::size_t>(print.frame / kStretchFrames);
    float within = print.frame - static_cast<float>(stretch) * kStretchFrames;
    print.frame = (static_cast<float>(order[stretch]) * kStretchFrames + within) / static_cast<float>(speed);
    print.span /= static_cast<float>(speed);
    print.bin = std::clamp(print.bin + shift, 0.0f, static_cast<float>(lib::kLogBins - 1));
    print.hash = lib::with_band(print.hash, std::clamp(static_cast<int>(print.bin) / lib::kBandBins, 0, 7));
    out.push_back(print);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: library_decoys STORE_FOLDER HOURS MUSIC_FILE...\n");
    return 2;
  }
  lib::IndexStore store(argv[1]);
  const double goal = std::atof(argv[2]) * 3600.0;
  const double fingerprinted_speeds[] = {1.0, 0.83, 1.21};
  std::vector<Source> sources;
  for (int i = 3; i < argc; ++i) {
    try {
      auto samples = lib::decode_file(argv[i]);
      std::reverse(samples.begin(), samples.end());
      for (double speed : fingerprinted_speeds) {
        auto resampled = lib::to_fingerprint_rate(samples, 1, static_cast<int>(lib::kFingerprintRate * speed));
        sources.push_back(Source{lib::fingerprint(resampled), static_cast<double>(resampled.size()) / lib::kFingerprintRate});
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "skipping %s: %s\n", argv[i], e.what());
    }
  }
  if (sources.empty()) return 1;
  std::mt19937 random(19);
  std::uniform_real_distribution<double> speed_of(0.8, 1.25);
  double seconds = store.totals().seconds;
  const std::string run = "decoy/" + std::to_string(store.totals().tracks) + "/";  // a new name per run
  std::size_t made = 0;
  for (int round = 0; seconds < goal; ++round) {
    for (std::size_t i = 0; i < sources.size() && seconds < goal; ++i) {
      double speed = round == 0 ? 1.0 : speed_of(random);
      lib::TrackRecord record;
      record.path = run + std::to_string(round) + "/" + std::to_string(i);
      record.tags.title = "decoy";
      record.seconds = sources[i].seconds / speed;
      store.add_track(record, round == 0 ? sources[i].prints : variant(sources[i], speed, random));
      seconds += record.seconds;
      ++made;
    }
    std::fprintf(stderr, "\r%zu decoys, %.1f h", made, seconds / 3600.0);
  }
  store.flush();
  std::fprintf(stderr, "\n");
  return 0;
}
