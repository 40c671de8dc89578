// Where the program's own files are.
#include "launcher/resources.hpp"

#include <unistd.h>

#include <array>

namespace corvane::launcher {

std::filesystem::path resource_dir() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::filesystem::current_path();
  std::filesystem::path exe(std::string(buffer.data(), static_cast<std::size_t>(n)));
  auto dir = exe.parent_path();
  // In a macOS bundle the executable sits in Contents/MacOS and its files in Contents/Resources.
  if (dir.filename() == "MacOS" && std::filesystem::exists(dir.parent_path() / "Resources")) {
    return dir.parent_path() / "Resources";
  }
  return dir;
}

}  // namespace corvane::launcher
