// The data-file reader, and the round trip that keeps a DJ's data: whatever the reader
// takes in, the file written from it reads again without a fault and gives the same file.
#include <cstdint>
#include <string>

#include "core/app_state.hpp"
#include "fuzz_check.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_store.hpp"
#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static bool quiet = (util::set_stderr_logging(false), true);
  (void)quiet;
  testing::FakeClock clock;
  testing::MemoryStore store;
  store.data = std::string(reinterpret_cast<const char*>(data), size);
  core::AppState first(clock, &store);
  first.save_history();
  FUZZ_CHECK(store.data.has_value());
  std::string written = *store.data;

  util::memory_logs().clear();
  core::AppState second(clock, &store);
  FUZZ_CHECK(util::memory_logs().entries().empty());
  second.save_history();
  FUZZ_CHECK(*store.data == written);
  return 0;
}
