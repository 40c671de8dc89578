// The user's folders where other programs keep their files, per system. Read from the
// environment so that tests (and a DJ's odd setup) can place them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::platform {

enum class System { macos, windows, other };
System this_system();

struct UserFolders {
  std::filesystem::path home;
  std::filesystem::path app_data;        // macOS: ~/Library/Application Support; Windows: %APPDATA%
  std::filesystem::path local_app_data;  // Windows: %LOCALAPPDATA%; elsewhere as app_data
  std::filesystem::path documents;       // ~/Documents
  std::filesystem::path music;           // ~/Music
};

using Environment = std::function<std::optional<std::string>(const char*)>;
// HOME (USERPROFILE on Windows) and, on Windows, APPDATA and LOCALAPPDATA; an empty value
// counts as unset.
UserFolders user_folders(const Environment& env, System system = this_system());

}  // namespace corvane::platform
