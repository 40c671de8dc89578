// Crash-safe file replacement: temp file in the same folder, flushed, renamed, folder flushed.
#include "storage/atomic_file.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/files.hpp"
#include "platform/process_info.hpp"

namespace corvane::storage {

// Replaces files through a temp file and reads them whole, leaving the disk work to the platform
// layer. The shorter replace_file picks a fresh temp name and passes it to the longer one.
void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& temp, unsigned mode) {
  auto folder = target.parent_path();
  // A bare file name has an empty parent, which create_directories would reject.
  std::filesystem::create_directories(folder.empty() ? std::filesystem::path(".") : folder);
  platform::replace_durably(target, bytes, temp, mode);
}

std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> count{0};
  // In process 42 the first name for track-history.json is "track-history.42-1.tmp"; the atomic
  // counter keeps threads apart.
  auto name = target.stem().string() + "." + std::to_string(platform::process_id()) + "-" +
              std::to_string(count.fetch_add(1) + 1) + ".tmp";
  return target.parent_path() / name;
}

void replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  replace_file(target, bytes, unique_temp_path(target), mode);
}

std::optional<std::string> read_file(const std::filesystem::path& path) { return platform::read_whole_file(path); }

}  // namespace corvane::storage
