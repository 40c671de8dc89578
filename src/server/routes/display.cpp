// Overlay display settings, recognition timing and the switched-off display presets. The
// rules are the engine's.
#include "server/app.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

// A request is a complete setting: a field left out takes its reset value.
std::string text_or(const json::object& body, std::string_view key, std::string_view missing) {
  const auto* value = body.if_contains(key);
  return value ? util::as_text(*value) : std::string(missing);
}

bool flag_or(const json::object& body, std::string_view key, bool missing) {
  const auto* value = body.if_contains(key);
  return value ? util::truthy(*value) : missing;
}

std::int64_t seconds_or(const json::object& body, std::string_view key, std::int64_t missing) {
  const auto* value = body.if_contains(key);
  if (!value) return missing;
  auto number = util::whole_number(*value);
  if (!number) throw core::Refusal(core::RefusalKind::invalid, "Timing settings must be whole seconds");
  return *number;
}

}  // namespace

void add_display_routes(Application& app, Router& router) {
  router.add("POST", "/api/display", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().set_display(core::DisplayChoice{
        .layout = text_or(body, "layout", "sleeve"),
        .accent = text_or(body, "accent", core::DEFAULT_ACCENT),
        .equalizer = flag_or(body, "equalizer", true),
        .interval_visual = text_or(body, "interval_visual", "vinyl"),
        .cdj_glow = text_or(body, "cdj_glow", core::DEFAULT_CDJ_GLOW),
        .theme = text_or(body, "theme", "standard"),
        .show_dj_data = flag_or(body, "show_dj_data", false),
    });
    co_return state_response(app);
  });

  for (const char* path : {"/api/display-presets/save", "/api/display-presets/apply", "/api/display-presets/delete"}) {
    router.add("POST", path, [](Request&) -> asio::awaitable<Response> {
      throw core::Refusal(core::RefusalKind::switched_off, "Saved overlay presets are coming soon");
      co_return Response{};
    });
  }

  router.add("POST", "/api/settings", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    app.state().set_timing(core::TimingSettings{seconds_or(body, "switch_delay_seconds", 10),
                                                seconds_or(body, "minimum_display_seconds", 20)});
    co_return state_response(app);
  });
}

}  // namespace corvane::server
