// Where the data folder is, per platform.
#include "storage/data_paths.hpp"


namespace corvane::storage {

// Works out where the history file lives from an environment lookup and a platform, both of which
// a caller can pass in. An explicit folder wins over the platform's own.
Platform current_platform() {
#if defined(__APPLE__)
  return Platform::macos;
#elif defined(_WIN32)
  return Platform::windows;
#else
  return Platform::other;
#endif
}

std::filesystem::path default_history_path(const util::EnvLookup& env, Platform platform) {
  namespace fs = std::filesystem;
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    // An empty variable counts as unset, so the fallbacks apply.
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  fs::path home = set("HOME").value_or(set("USERPROFILE").value_or("."));
  fs::path folder;
  if (auto dir = set("CORVANE_DATA_DIR")) {
    std::string text = *dir;
    if (text == "~") {
      folder = home;
    } else if (text.rfind("~/", 0) == 0) {
      // "~/sets" becomes "sets" below the home folder; a form such as "~ann" is taken literally by
      // the next branch.
      folder = home / text.substr(2);
    } else {
      folder = text;
    }
    // This also anchors the "." that stands in for a missing home.
    if (folder.is_relative()) folder = fs::current_path() / folder;
  } else if (platform == Platform::macos) {
    folder = home / "Library" / "Application Support" / "Corvane ZERA";
  } else if (platform == Platform::windows) {
    folder = fs::path(set("APPDATA").value_or(home.string())) / "Corvane ZERA";
  } else {
    fs::path base = set("XDG_DATA_HOME") ? fs::path(*set("XDG_DATA_HOME")) : home / ".local" / "share";
    folder = base / "corvane-live";
  }
  return folder / "track-history.json";
}

}  // namespace corvane::storage
