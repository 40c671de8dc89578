// Where the program's own files are.
#include "launcher/resources.hpp"

#include "platform/process_info.hpp"

namespace corvane::launcher {

std::filesystem::path resource_dir() {
  auto exe = platform::executable_path();
  if (exe.empty()) return std::filesystem::current_path();
  auto dir = exe.parent_path();
  // In a macOS bundle the executable sits in Contents/MacOS and its files in Contents/Resources.
  if (dir.filename() == "MacOS" && std::filesystem::exists(dir.parent_path() / "Resources")) {
    return dir.parent_path() / "Resources";
  }
  return dir;
}

}  // namespace corvane::launcher
