// The music folder walk: any bytes as a script that builds a folder tree of folders, music
// files and links (back up, to itself, across, nowhere). The walk always ends, within its
// limits, with every file under the root and none twice.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

#include "fuzz_check.hpp"
#include "library/music_library.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::library;
  static const fs::path root = fs::temp_directory_path() / ("folder-walk-fuzz-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  // Two bytes a step: what to make, and a name (eight names, so links meet folders).
  fs::path here = root;
  std::size_t depth = 0;
  for (std::size_t i = 0; i + 1 < size && i < 400; i += 2) {
    const std::string name = "n" + std::to_string(data[i + 1] % 8);
    const fs::path path = here / name;
    switch (data[i] % 7) {
      case 0:
        fs::create_directory(path, ec);
        if (!ec && fs::is_directory(path, ec) && !fs::is_symlink(path, ec)) here = path, ++depth;
        break;
      case 1:
        if (depth > 0) here = here.parent_path(), --depth;
        break;
      case 2: {
        std::FILE* out = std::fopen((path.string() + ".mp3").c_str(), "wb");
        if (out) std::fclose(out);
        break;
      }
      case 3: fs::create_directory_symlink(".", path, ec); break;
      case 4: fs::create_directory_symlink("..", path, ec); break;
      case 5: fs::create_directory_symlink(root, path, ec); break;
      case 6: fs::create_directory_symlink(name, path, ec); break;  // itself
    }
  }
  WalkLimits limits{6, 200, 200};
  std::atomic<bool> stop{false};
  FolderWalk walk = walk_music_folder(root, &stop, limits);
  FUZZ_CHECK(walk.files.size() <= limits.most_files + 1);
  FUZZ_CHECK(walk.complete == walk.failure.empty());
  std::set<std::string> seen;
  for (const FoundFile& file : walk.files) {
    FUZZ_CHECK(file.path.string().starts_with(root.string() + "/"));
    FUZZ_CHECK(seen.insert(fs::weakly_canonical(file.path).string()).second);
  }
  fs::remove_all(root, ec);
  return 0;
}
