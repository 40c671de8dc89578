// Which DJ programs are read as witnesses, and where: off for every program until the DJ
// turns it on, at the program's usual place unless the DJ names another.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_folders.hpp"
#include "witness/witness_source.hpp"

namespace corvane::witness {

struct SourceSetting {
  bool enabled = false;
  std::optional<std::filesystem::path> place;  // none: the usual place
};

// The broadcast endpoint: off until the DJ sets a password and turns it on.
struct BroadcastSetting {
  bool enabled = false;
  unsigned short port = 8000;
  std::string password_hash;  // see password_hash.hpp; the password itself is never kept
  bool operator==(const BroadcastSetting&) const = default;
};

struct WitnessSettings {
  std::map<std::string, SourceSetting, std::less<>> sources;  // by code name; missing: off
  BroadcastSetting broadcast;

  const SourceSetting& of(std::string_view name) const;
  // The stored text read back; what does not fit (an unknown source, a place a setting may
  // not name) is left out, and text that is not a settings object gives the defaults.
  static WitnessSettings from_json(std::string_view text);
  std::string to_json() const;
};

// Where a source is read under these settings (its own place or the usual one); none when
// the program has no usual place on this system and none was set.
std::optional<std::filesystem::path> place_of(const WitnessSettings& settings, std::string_view name,
                                              const platform::UserFolders& folders);

// The sources the settings turn on, each at its place.
std::vector<std::unique_ptr<WitnessSource>> enabled_sources(const WitnessSettings& settings,
                                                            const platform::UserFolders& folders);

}  // namespace corvane::witness
