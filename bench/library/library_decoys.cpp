// library_decoys STORE_FOLDER HOURS MUSIC_FILE...
// Adds decoy tracks to a music library store until it holds HOURS of audio: the given
// music played backwards at several speeds. Backwards music has music's spectra and peak
// densities, so the postings fill the index like real tracks, but no forward excerpt can
// match it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/music_library.hpp"

namespace lib = corvane::library;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: library_decoys STORE_FOLDER HOURS MUSIC_FILE...\n");
    return 2;
  }
  lib::IndexStore store(argv[1]);
  const double goal = std::atof(argv[2]) * 3600.0;
  const double speeds[] = {1.0, 0.8, 1.25, 0.7, 1.4, 0.9, 1.12, 0.6, 1.6};
  std::vector<std::vector<float>> sources;
  for (int i = 3; i < argc; ++i) {
    try {
      auto samples = lib::decode_file(argv[i]);
      std::reverse(samples.begin(), samples.end());
      sources.push_back(std::move(samples));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "skipping %s: %s\n", argv[i], e.what());
    }
  }
  if (sources.empty()) return 1;
  std::size_t made = 0;
  for (int round = 0; store.totals().seconds < goal; ++round) {
    double speed = speeds[round % std::size(speeds)] * (1.0 + 0.013 * (round / static_cast<int>(std::size(speeds))));
    for (std::size_t i = 0; i < sources.size() && store.totals().seconds < goal; ++i) {
      auto samples = lib::to_fingerprint_rate(sources[i], 1, static_cast<int>(lib::kFingerprintRate * speed));
      lib::TrackRecord record;
      record.path = "decoy/" + std::to_string(round) + "/" + std::to_string(i);
      record.tags.title = "decoy";
      record.seconds = static_cast<double>(samples.size()) / lib::kFingerprintRate;
      store.add_track(record, lib::fingerprint(samples));
      ++made;
    }
    std::fprintf(stderr, "\r%zu decoys, %.1f h", made, store.totals().seconds / 3600.0);
  }
  std::fprintf(stderr, "\n");
  return 0;
}
