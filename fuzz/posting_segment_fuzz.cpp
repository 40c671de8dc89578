// The postings file reader: any bytes as a segment file. Opening refuses what does not fit
// (DamagedSegment or another runtime_error); what opens is read whole and looked up without
// a read outside the mapping (ASan) or any other failure.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_check.hpp"
#include "library/posting_segment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::library;
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("posting-segment-fuzz-" + std::to_string(::getpid()) + ".seg");
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  try {
    PostingSegment segment(file);
    std::vector<std::uint64_t> found;
    for (std::uint32_t hash : {0u, 1u, 0x1234u, 0x1fffffu, 0x0abcdeu}) {
      try {
        segment.lookup(hash, found);
        segment.bucket_postings(hash);
      } catch (const DamagedSegment&) {
      }
    }
    try {
      std::uint64_t count = 0;
      segment.for_each([&](const SegmentEntry&) { ++count; });
    } catch (const DamagedSegment&) {
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
