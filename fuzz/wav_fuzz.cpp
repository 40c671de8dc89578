// The sample decoder: any bytes posted as a sample. Refusals are AudioDecodeError; the
// result never holds more than the kept length.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "recognition/audio_decode.hpp"
#include "recognition/recognition_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::recognition;
  try {
    auto samples = decode_audio(std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(!samples.empty() && samples.size() <= kMaxSignatureSamples);
  } catch (const AudioDecodeError&) {
  }
  return 0;
}
