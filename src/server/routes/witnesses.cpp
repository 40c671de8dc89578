// The DJ programs read as witnesses: which are on, where they are read, and what each found.
#include <memory>

#include "server/app.hpp"
#include "storage/atomic_file.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"
#include "witness/broadcast_endpoint.hpp"
#include "witness/locations.hpp"
#include "witness/password_hash.hpp"
#include "witness/witness_settings.hpp"

namespace corvane::server {

namespace {

// One object serves both witness routes. `settings` is what the DJ chose; a change goes into it
// first, then `save()` writes it to disk and `apply()` brings the endpoint and the listening
// service into line. `report()` joins those settings with what the listening service last found.
struct WitnessRoutes {
  WitnessRoutes(Application& owner, platform::UserFolders user_folders) : app(owner), folders(std::move(user_folders)) {}

  Application& app;
  platform::UserFolders folders;
  std::optional<std::filesystem::path> file;  // none without a data folder
  witness::WitnessSettings settings;
  // Exists only while the broadcast is on; `apply()` creates and drops it.
  std::unique_ptr<witness::BroadcastEndpoint> endpoint;
  witness::BroadcastSetting endpoint_setting;  // what the endpoint was started with

  // Hands the enabled sources to the listening service; the endpoint is started again only
  // when its port or password changed.
  void apply() {
    auto sources = witness::enabled_sources(settings, folders);
    if (!settings.broadcast.enabled) {
      endpoint.reset();
    } else {
      if (!endpoint || !(endpoint_setting == settings.broadcast)) {
        // The old endpoint must go before the new one is built. `make_unique` finishes before the
        // assignment frees the old object, so after a change of password alone two endpoints would
        // want the same port.
        endpoint.reset();
        endpoint = std::make_unique<witness::BroadcastEndpoint>(
            app.io().get_executor(), witness::BroadcastSettings{settings.broadcast.port, settings.broadcast.password_hash});
        endpoint->start();
        // Remembered so that a later `apply()`, say after a file source is switched, finds an
        // equal setting and leaves the running endpoint alone.
        endpoint_setting = settings.broadcast;
      }
      sources.push_back(endpoint->witness());
    }
    // The whole list is handed over each time, not just the change; a source switched off is
    // simply absent from it.
    app.listening().set_witnesses(std::move(sources));
  }

  // Without a data folder the settings last only as long as the program runs. A failed write is
  // logged and not thrown, so the change still takes effect now but may be gone after a restart.
  void save() const {
    if (!file) return;
    try {
      storage::replace_file(*file, settings.to_json(), 0600);
    } catch (const std::exception& e) {
      util::app_log().error("Could not save the DJ program settings", e);
    }
  }

  // {"enabled", "port", "password"}: each optional; checked before anything changes.
  void set_broadcast(const json::object& body) {
    // Edits go into a copy, so a refusal at any check below leaves the running settings as they
    // were.
    witness::BroadcastSetting next = settings.broadcast;
    if (const auto* port = body.if_contains("port")) {
      auto number = util::whole_number(*port);
      // The range check has to precede the cast: 70000 would wrap to 4464 in a 16-bit `unsigned
      // short`. Many Unix systems reserve ports below 1024 for privileged programs.
      if (!number || *number < 1024 || *number > 65535) throw HttpError(400, "The port must be a number from 1024 to 65535");
      next.port = static_cast<unsigned short>(*number);
    }
    if (const auto* password = body.if_contains("password")) {
      if (!password->is_string()) throw HttpError(400, "The password must be text");
      // An empty password takes the one set away (and with it the broadcast).
      next.password_hash = password->get_string().empty() ? std::string() : witness::hash_password(password->get_string());
    }
    if (const auto* enabled = body.if_contains("enabled")) {
      if (!enabled->is_bool()) throw HttpError(400, "`enabled` must be true or false");
      next.enabled = enabled->get_bool();
    }
    // Tests the merged result, not the body alone. {"enabled": true} passes when a password was
    // stored earlier, while {"password": ""} is refused as long as the broadcast stays on; sending
    // "enabled": false with it clears the password.
    if (next.enabled && next.password_hash.empty()) throw HttpError(400, "Set a password for the broadcast first");
    settings.broadcast = next;
    save();
    apply();
  }

  // The status line a source's last read gave, into `source`.
  static void add_status(json::object& source, const std::vector<listening::WitnessReport>& found) {
    // Reports are matched to the source by name. One without a status yet is skipped, which leaves
    // the caller's starting phase and line in place.
    for (const auto& read : found) {
      if (read.name != source.at("name").as_string() || !read.status) continue;
      static constexpr const char* kPhases[] = {"not_found", "reading", "failed"};
      // The phase's numeric value is the index, so this array must keep the enum's order and grow
      // with it: value 1 gives "reading".
      source["phase"] = kPhases[static_cast<int>(read.status->phase)];
      source["line"] = read.status->line();
    }
  }

  // Every program in the panel's order: its setting, its place and its status line.
  json::object report() const {
    // Fetched once, so all rows are filled from the same set of reports.
    auto found = app.listening().witness_reports();
    json::array sources;
    for (std::string_view name : witness::kFileSources) {
      const witness::SourceSetting& setting = settings.of(name);
      auto place = witness::place_of(settings, name, folders);
      json::object source{{"name", name},
                          {"label", witness::label_of(name)},
                          {"enabled", setting.enabled},
                          {"place", place ? json::value(place->string()) : json::value(nullptr)},
                          {"own_place", setting.place.has_value()},
                          {"phase", setting.enabled ? "waiting" : "off"},
                          {"line", setting.enabled ? "starting" : "off"}};
      // Replaces "waiting" for an enabled program that has no place to read. It runs before
      // `add_status`, so an actual report would still win.
      if (setting.enabled && !place) {
        source["phase"] = "unavailable";
        source["line"] = "not on this system";
      }
      add_status(source, found);
      sources.push_back(std::move(source));
    }
    // The password is never sent back: the page learns only whether one is set.
    const witness::BroadcastSetting& broadcast = settings.broadcast;
    json::object source{{"name", "broadcast"},
                        {"label", witness::label_of("broadcast")},
                        {"enabled", broadcast.enabled},
                        {"port", broadcast.port},
                        {"password_set", !broadcast.password_hash.empty()},
                        {"phase", broadcast.enabled ? "waiting" : "off"},
                        {"line", broadcast.enabled ? "starting" : "off"}};
    add_status(source, found);
    sources.push_back(std::move(source));
    return json::object{{"sources", std::move(sources)}, {"fusion", app.listening().status().witness}};
  }
};

}  // namespace

void add_witness_routes(Application& app, Router& router) {
  // Both handlers hold this pointer, which keeps the settings and the endpoint alive after this
  // function returns.
  auto routes = std::make_shared<WitnessRoutes>(app, platform::user_folders(util::process_env));
  if (auto folder = app.data_folder()) {
    routes->file = *folder / "witness-sources.json";
    // If reading or parsing throws, the assignment never happens: the default settings stay, and
    // startup goes on with a warning.
    try {
      if (auto text = storage::read_file(*routes->file)) routes->settings = witness::WitnessSettings::from_json(*text);
    } catch (const std::exception& e) {
      util::app_log().warning(std::string("Could not read the DJ program settings: ") + e.what());
    }
  }
  // Runs even when no file was read, so the listening service has its sources before the first
  // request.
  routes->apply();

  router.add("GET", "/api/witnesses", [routes](Request&) -> asio::awaitable<Response> {
    Response response = json_response(routes->report());
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
  });
  // {"name": "serato", "enabled": true, "place": "/…/master.sqlite"}; an empty or missing
  // place is the program's usual one.
  router.add("POST", "/api/witnesses", [routes](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.json_body();
    std::string name = util::as_text(util::member(body, "name"));
    if (name == "broadcast") {
      routes->set_broadcast(body);
      co_return json_response(routes->report());
    }
    // Checked before the name is used as a key, so an unknown program never gets an entry in the
    // settings.
    if (!witness::is_file_source(name)) throw HttpError(400, "There is no such DJ program");
    // A copy again: it is stored only after every check has passed.
    witness::SourceSetting setting = routes->settings.of(name);
    if (const auto* enabled = body.if_contains("enabled")) {
      if (!enabled->is_bool()) throw HttpError(400, "`enabled` must be true or false");
      setting.enabled = enabled->get_bool();
    }
    // Null and "" both clear the DJ's own place, and any other non-text value is refused. A body
    // without this member keeps the stored place.
    if (const auto* place = body.if_contains("place")) {
      std::string text = place->is_string() ? std::string(place->get_string()) : std::string();
      if (!place->is_string() && !place->is_null()) throw HttpError(400, "`place` must be a path");
      if (text.empty()) {
        setting.place.reset();
      } else {
        if (auto refused = witness::refuse_location(name, text)) throw HttpError(400, *refused);
        setting.place = std::filesystem::path(text);
      }
    }
    routes->settings.sources[name] = setting;
    routes->save();
    routes->apply();
    co_return json_response(routes->report());
  });
}

}  // namespace corvane::server
