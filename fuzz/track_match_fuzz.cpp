// Track keys and the vinyl-library match on hostile texts. The input is artist, title of
// the heard track and artist, title of a library entry, separated by NUL bytes. Run with a
// per-input time limit (fuzz/run.sh sets -timeout) so that a quadratic path shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/similarity.hpp"
#include "fuzz_check.hpp"
#include "support/fake_clock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (int i = 0; i < 4; ++i) {
    auto end = input.find('\0');
    fields.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }

  std::string key = core::track_key(fields[0], fields[1]);
  FUZZ_CHECK(key.find("::") != std::string::npos);
  double score = core::similarity(fields[0], fields[1]);
  FUZZ_CHECK(score >= 0.0 && score <= 1.0);
  FUZZ_CHECK(score <= core::similarity_bound(fields[0], fields[1]) || fields[0] == fields[1]);

  testing::FakeClock clock;
  core::AppState state(clock, nullptr);
  state.remember_vinyl(core::Record{{"artist", fields[2]}, {"title", fields[3]}, {"discogs_release_id", 1}});
  core::Record heard{{"artist", fields[0]}, {"title", fields[1]}, {"source", "automatic"}};
  core::Record result = state.match_vinyl(heard);
  FUZZ_CHECK(result.contains("artist"));
  return 0;
}
