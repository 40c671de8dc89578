// library_explain STORE_FOLDER FILE...
// For each recording, the library's best candidate however weak, with the evidence the
// match decision weighs (one JSON object a line): for choosing that decision on measured
// in-library and held-out queries rather than by guess.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/json.hpp>

#include "library/music_library.hpp"

namespace lib = corvane::library;
namespace json = boost::json;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: library_explain STORE_FOLDER FILE...\n");
    return 2;
  }
  lib::MusicLibrary library(argv[1]);
  lib::MatchSettings anything;
  anything.min_score = 1;  // every track with a hit is a candidate
  anything.decide = false;
  if (const char* cap = std::getenv("CAP")) anything.most_postings_per_hash = std::strtoul(cap, nullptr, 10);
  for (int i = 2; i < argc; ++i) {
    json::object line{{"file", argv[i]}};
    try {
      auto found = library.identify(lib::decode_file(argv[i]), anything);
      if (found) {
        const lib::Match& m = found->match;
        line["path"] = found->track.path;
        line["score"] = m.score;
        line["runner_up"] = m.runner_up;
        line["anchors"] = m.anchors;
        line["spread_seconds"] = m.spread_seconds;
        line["query_prints"] = m.query_prints;
        line["postings_read"] = m.postings_read;
        line["probes_skipped"] = m.probes_skipped;
        line["track_hits"] = m.track_hits;
        line["speed"] = m.speed;
        line["key_lock"] = m.key_lock;
        line["offset_seconds"] = m.offset_seconds;
      }
    } catch (const std::exception& e) {
      line["error"] = e.what();
    }
    std::printf("%s\n", json::serialize(line).c_str());
  }
  return 0;
}
