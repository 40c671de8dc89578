/*
 * Maps a source's code name to the places its data may lie, checks a place taken from the
 * settings, and builds the source that reads it. The name comparisons in expected_name,
 * default_locations and make_file_source must stay in step with each other and with kFileSources:
 * a name missing from expected_name is refused by refuse_location, and one missing from
 * make_file_source yields null.
 */
#include "witness/locations.hpp"

#include <algorithm>
#include <system_error>

#include "witness/database_sources.hpp"
#include "witness/file_sources.hpp"

namespace corvane::witness {

namespace fs = std::filesystem;
using platform::System;

namespace {

// The name each source's file (or folder) always has.
std::string_view expected_name(std::string_view name) {
  if (name == "serato") return "master.sqlite";
  if (name == "virtualdj") return "History";
  if (name == "djay") return "NowPlaying.txt";
  if (name == "mixxx") return "mixxxdb.sqlite";
  // An empty result marks an unknown name; is_file_source and refuse_location both rely on that.
  return {};
}

}  // namespace

bool is_file_source(std::string_view name) { return !expected_name(name).empty(); }

std::vector<fs::path> default_locations(std::string_view name, const platform::UserFolders& folders, System system) {
  if (name == "serato") {
    // Which of the two Windows folders Serato DJ 4 uses is not settled: both are looked at.
    if (system == System::windows) {
      return {folders.app_data / "Serato" / "Library" / "master.sqlite",
              folders.local_app_data / "Serato" / "Library" / "master.sqlite"};
    }
    if (system == System::macos) return {folders.app_data / "Serato" / "Library" / "master.sqlite"};
    return {};
  }
  if (name == "virtualdj") {
    if (system == System::other) return {};
    return {folders.documents / "VirtualDJ" / "History"};
  }
  if (name == "djay") {
    if (system != System::macos) return {};
    return {folders.music / "djay" / "djay Media Library.djayMediaLibrary" / "NowPlaying.txt"};
  }
  if (name == "mixxx") {
    if (system == System::windows) return {folders.local_app_data / "Mixxx" / "mixxxdb.sqlite"};
    // Order matters here: default_location takes the first place that exists, so the container
    // folder wins over the plain one when both are present.
    if (system == System::macos) {
      return {folders.home / "Library" / "Containers" / "org.mixxx.mixxx" / "Data" / "Library" / "Application Support" /
                  "Mixxx" / "mixxxdb.sqlite",
              folders.app_data / "Mixxx" / "mixxxdb.sqlite"};
    }
    return {folders.home / ".mixxx" / "mixxxdb.sqlite"};
  }
  return {};
}

std::optional<fs::path> default_location(std::string_view name, const platform::UserFolders& folders, System system) {
  auto places = default_locations(name, folders, system);
  if (places.empty()) return std::nullopt;
  for (const fs::path& place : places) {
    // With an error_code, a folder that cannot be examined counts as absent and the search moves
    // on instead of throwing.
    std::error_code error;
    if (fs::exists(place, error)) return place;
  }
  // Nothing exists yet, so the likeliest place is returned and the caller still has a path to use.
  return places.front();
}

// Judges the path's text alone and touches no disk, so a place that does not exist yet can pass.
std::optional<std::string> refuse_location(std::string_view name, const fs::path& place) {
  std::string_view expected = expected_name(name);
  if (expected.empty()) return "There is no such source";
  if (!place.is_absolute()) return "The place must be a full path";
  // Iterating a path does not normalise it, so the ".." in "/music/../History" is still seen as a
  // step of its own.
  for (const fs::path& step : place.relative_path()) {
    if (step == "." || step == "..") return "The place must not contain . or .. steps";
  }
  // The match is exact, including case. "VirtualDJ/History/" fails too, because a trailing slash
  // makes filename() empty.
  if (place.filename() != expected) return "The place must end in " + std::string(expected);
  return std::nullopt;
}

// The constructors just store the place, so a missing file shows only once the source is read.
std::unique_ptr<WitnessSource> make_file_source(std::string_view name, const fs::path& place) {
  if (name == "serato") return std::make_unique<SeratoHistory>(place);
  if (name == "virtualdj") return std::make_unique<VirtualDjHistory>(place);
  if (name == "djay") return std::make_unique<NowPlayingFile>(place);
  if (name == "mixxx") return std::make_unique<MixxxHistory>(place);
  return nullptr;
}

}  // namespace corvane::witness
