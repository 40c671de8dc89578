// Where the program's own files are: the folder of the executable (Contents/Resources
// in a macOS bundle).
#pragma once

#include <filesystem>

namespace corvane::launcher {

std::filesystem::path resource_dir();

}  // namespace corvane::launcher
