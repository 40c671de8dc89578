/*
 * Works out the user's folders from environment variables and fixed layouts; it neither looks at
 * the disk nor creates anything. The build decides the default system, but a caller can pass
 * another one with its own lookup, so any layout can be computed on any machine.
 */
#include "platform/user_folders.hpp"

namespace corvane::platform {

System this_system() {
#if defined(__APPLE__)
  return System::macos;
#elif defined(_WIN32)
  return System::windows;
#else
  return System::other;
#endif
}

UserFolders user_folders(const Environment& env, System system) {
  namespace fs = std::filesystem;
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  UserFolders folders;
  if (system == System::windows) {
    // Without either variable home is ".", so music becomes "./Music", relative to the working
    // directory. The folders built on home below need it set first.
    folders.home = set("USERPROFILE").value_or(set("HOME").value_or("."));
    folders.app_data = set("APPDATA") ? fs::path(*set("APPDATA")) : folders.home / "AppData" / "Roaming";
    folders.local_app_data = set("LOCALAPPDATA") ? fs::path(*set("LOCALAPPDATA")) : folders.home / "AppData" / "Local";
  } else {
    folders.home = set("HOME").value_or(".");
    folders.app_data = system == System::macos ? folders.home / "Library" / "Application Support"
                                               : (set("XDG_DATA_HOME") ? fs::path(*set("XDG_DATA_HOME"))
                                                                       : folders.home / ".local" / "share");
    folders.local_app_data = folders.app_data;
  }
  folders.documents = folders.home / "Documents";
  folders.music = folders.home / "Music";
  return folders;
}

}  // namespace corvane::platform
