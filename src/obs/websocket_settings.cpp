// Reads obs-websocket's server settings from config.json, or from OBS's global.ini for the
// versions that kept them there.
#include "obs/websocket_settings.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include "obs/obs_error.hpp"
#include "storage/atomic_file.hpp"
#include "util/json_util.hpp"

namespace corvane::obs {

namespace json = boost::json;
namespace pt = boost::property_tree;
using std::filesystem::path;

path obs_config_folder(const util::EnvLookup& env) {
  path home = env("HOME").value_or("");
#if defined(__APPLE__)
  return home / "Library" / "Application Support" / "obs-studio";
#elif defined(_WIN32)
  auto appdata = env("APPDATA");
  return (appdata ? path(*appdata) : home) / "obs-studio";
#else
  return home / ".config" / "obs-studio";
#endif
}

path obs_websocket_settings_path(const util::EnvLookup& env) {
  return obs_config_folder(env) / "plugin_config" / "obs-websocket" / "config.json";
}

path obs_global_settings_path(const util::EnvLookup& env) { return obs_config_folder(env) / "global.ini"; }

namespace {

// A file's bytes; none when it does not exist, or when it cannot be read (then `unreadable`).
struct FileBytes {
  std::optional<std::string> bytes;
  bool unreadable = false;
};

FileBytes read_bytes(const path& file) {
  if (file.empty()) return {};
  try {
    return {storage::read_file(file), false};
  } catch (const std::exception&) {
    return {std::nullopt, true};
  }
}

int port_number(const json::value& value) {
  auto number = util::whole_number(value);
  if (!number || *number < 1 || *number > 65535) throw ObsError("The obs-websocket port is not a port number");
  return static_cast<int>(*number);
}

ObsWebSocketLookup none(std::string why) { return {std::nullopt, std::move(why)}; }

ObsWebSocketLookup from_json(const path& file, const std::string& text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object()) return none(file.string() + " is not a JSON object");
  const auto& object = value.as_object();
  ObsWebSocketSettings settings;
  settings.file = file;
  const auto& enabled = util::member(object, "server_enabled");
  settings.server_enabled = enabled.is_bool() && enabled.get_bool();
  if (!settings.server_enabled) return {settings, {}};
  if (const auto* port = object.if_contains("server_port")) settings.server_port = port_number(*port);
  settings.server_password = util::as_text(util::member(object, "server_password"));
  return {settings, {}};
}

// OBS writes booleans as "true"/"false" and reads "true" in any case or a number other than 0
// as true.
bool ini_bool(const std::string& text) {
  if (boost::algorithm::iequals(text, "true")) return true;
  auto number = util::whole_number(json::string(text));
  return number && *number != 0;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// OBS writes a backslash, CR and LF in values as \\, \r and \n and undoes that in this order
// when it reads; doing the same gives the password OBS itself uses.
std::string ini_text(std::string text) {
  replace_all(text, "\\n", "\n");
  replace_all(text, "\\r", "\r");
  replace_all(text, "\\\\", "\\");
  return text;
}

ObsWebSocketLookup from_ini(const path& file, std::string text) {
  // OBS on Windows starts the file with a UTF-8 byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::istringstream in(text);
  pt::ptree tree;
  try {
    pt::read_ini(in, tree);
  } catch (const pt::ini_parser_error&) {
    return none(file.string() + " is not a readable INI file");
  }
  auto section = tree.get_child_optional("OBSWebSocket");
  if (!section) return none("no obs-websocket settings in " + file.string());
  // OBS leaves out values that are empty: an empty value counts as missing.
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto found = section->get_optional<std::string>(key);
    if (!found || found->empty()) return std::nullopt;
    return *found;
  };
  ObsWebSocketSettings settings;
  settings.file = file;
  auto enabled = value("ServerEnabled");
  settings.server_enabled = enabled && ini_bool(*enabled);
  if (!settings.server_enabled) return {settings, {}};
  if (auto port = value("ServerPort")) settings.server_port = port_number(json::string(*port));
  // obs-websocket asks for a password unless AuthRequired is off; then OBS ignores the stored one.
  auto auth_required = value("AuthRequired");
  if (!auth_required || ini_bool(*auth_required)) settings.server_password = ini_text(value("ServerPassword").value_or(""));
  return {settings, {}};
}

}  // namespace

ObsWebSocketLookup find_obs_websocket_settings(const path& json_file, const path& ini_file) {
  // A config.json that exists is obs-websocket's current word, even when it is unusable.
  auto json_bytes = read_bytes(json_file);
  if (json_bytes.bytes) return from_json(json_file, *json_bytes.bytes);
  if (json_bytes.unreadable) return none(json_file.string() + " cannot be read");
  auto ini_bytes = read_bytes(ini_file);
  if (ini_bytes.bytes) return from_ini(ini_file, std::move(*ini_bytes.bytes));
  if (ini_bytes.unreadable) return none(ini_file.string() + " cannot be read");
  return none("no obs-websocket settings in " + json_file.string() +
              (ini_file.empty() ? std::string() : " or " + ini_file.string()));
}

}  // namespace corvane::obs
