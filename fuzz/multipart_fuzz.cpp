// The multipart/form-data reader: the Content-Type line (the input up to its first line
// feed) and the body after it. Every part's data must lie inside the body handed over.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line_end = input.find('\n');
  std::string_view content_type = input.substr(0, line_end);
  std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  using namespace corvane::server;
  try {
    MultipartReader reader(body, multipart_boundary(content_type));
    while (auto part = reader.next()) {
      FUZZ_CHECK(part->data.empty() ||
                 (part->data.data() >= body.data() && part->data.data() + part->data.size() <= body.data() + body.size()));
    }
  } catch (const MultipartError&) {
  }
  return 0;
}
