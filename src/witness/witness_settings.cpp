/*
 * Reads the stored settings text into WitnessSettings, writes it back, and makes the readers for
 * the sources that are turned on. Reading starts from the defaults and takes over only values that
 * pass their checks. place_of and enabled_sources both look a source up through of(), so a source
 * that was never stored counts as off.
 */
#include "witness/witness_settings.hpp"

#include <boost/json.hpp>

#include "witness/locations.hpp"

namespace corvane::witness {

namespace json = boost::json;

const SourceSetting& WitnessSettings::of(std::string_view name) const {
  // Static, because a reference to it is returned and must outlive the call.
  static const SourceSetting kOff;
  auto it = sources.find(name);
  return it == sources.end() ? kOff : it->second;
}

WitnessSettings WitnessSettings::from_json(std::string_view text) {
  WitnessSettings settings;
  boost::system::error_code error;
  json::value document = json::parse(text, error);
  if (error || !document.is_object()) return settings;
  if (const auto* broadcast = document.get_object().if_contains("broadcast"); broadcast && broadcast->is_object()) {
    const json::object& stored = broadcast->get_object();
    // The range check keeps the cast lossless; a port of 80 or 70000 leaves the default 8000.
    if (const auto* port = stored.if_contains("port"); port && port->is_int64() && port->get_int64() >= 1024 &&
                                                         port->get_int64() <= 65535) {
      settings.broadcast.port = static_cast<unsigned short>(port->get_int64());
    }
    if (const auto* hash = stored.if_contains("password_hash"); hash && hash->is_string()) {
      settings.broadcast.password_hash = hash->get_string();
    }
    if (const auto* enabled = stored.if_contains("enabled"); enabled && enabled->is_bool()) {
      // Needs password_hash read first: with no hash, a stored true still comes out as off.
      settings.broadcast.enabled = enabled->get_bool() && !settings.broadcast.password_hash.empty();
    }
  }
  for (const auto& [key, value] : document.get_object()) {
    std::string name(key);
    if (!is_file_source(name) || !value.is_object()) continue;
    const json::object& stored = value.get_object();
    SourceSetting setting;
    if (const auto* enabled = stored.if_contains("enabled"); enabled && enabled->is_bool()) setting.enabled = enabled->get_bool();
    if (const auto* place = stored.if_contains("place"); place && place->is_string()) {
      std::filesystem::path path(std::string(place->get_string()));
      // A refused place stays unset while enabled is kept, so the source is then read at its usual
      // place.
      if (!refuse_location(name, path)) setting.place = path;
    }
    settings.sources[name] = setting;
  }
  return settings;
}

std::string WitnessSettings::to_json() const {
  json::object document;
  for (const auto& [name, setting] : sources) {
    json::object stored{{"enabled", setting.enabled}};
    if (setting.place) stored["place"] = setting.place->string();
    document[name] = std::move(stored);
  }
  // Set after the loop, so an entry named broadcast in sources cannot replace it.
  document["broadcast"] = json::object{
      {"enabled", broadcast.enabled}, {"port", broadcast.port}, {"password_hash", broadcast.password_hash}};
  return json::serialize(document);
}

std::optional<std::filesystem::path> place_of(const WitnessSettings& settings, std::string_view name,
                                              const platform::UserFolders& folders) {
  if (const auto& place = settings.of(name).place) return place;
  return default_location(name, folders);
}

std::vector<std::unique_ptr<WitnessSource>> enabled_sources(const WitnessSettings& settings,
                                                            const platform::UserFolders& folders) {
  std::vector<std::unique_ptr<WitnessSource>> sources;
  // Follows the order of kFileSources, not of the map; a source with no place at all is passed
  // over silently.
  for (std::string_view name : kFileSources) {
    if (!settings.of(name).enabled) continue;
    if (auto place = place_of(settings, name, folders)) sources.push_back(make_file_source(name, *place));
  }
  return sources;
}

}  // namespace corvane::witness
