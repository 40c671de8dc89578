// Crash-safe file replacement: temp file in the same folder, flushed, renamed, folder flushed.
#include "storage/atomic_file.hpp"

#include "platform/files.hpp"

namespace corvane::storage {

void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& temp, unsigned mode) {
  auto folder = target.parent_path();
  std::filesystem::create_directories(folder.empty() ? std::filesystem::path(".") : folder);
  platform::replace_durably(target, bytes, temp, mode);
}

void replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  auto temp = target;
  temp.replace_extension(".tmp");
  if (temp == target) temp += ".tmp";
  replace_file(target, bytes, temp, mode);
}

std::optional<std::string> read_file(const std::filesystem::path& path) { return platform::read_whole_file(path); }

}  // namespace corvane::storage
