// Overlay display settings, recognition timing and the switched-off display presets. The
// rules are the engine's.
#include "server/app.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

// A request is a complete setting: a field left out takes its reset value.
std::string text_or(const json::object& body, std::string_view key, std::string_view missing) {
  // Only a missing key takes the reset value. A key that is present with a JSON null still goes
  // through as_text.
  const auto* value = body.if_contains(key);
  return value ? util::as_text(*value) : std::string(missing);
}

bool flag_or(const json::object& body, std::string_view key, bool missing) {
  // Any present value is judged by truthiness, so a caller need not send a strict boolean, and
  // null does not fall back to `missing`.
  const auto* value = body.if_contains(key);
  return value ? util::truthy(*value) : missing;
}

std::int64_t seconds_or(const json::object& body, std::string_view key, std::int64_t missing) {
  const auto* value = body.if_contains(key);
  if (!value) return missing;
  // Unlike the two helpers above, this one refuses a value it cannot read instead of converting
  // it.
  auto number = util::whole_number(*value);
  if (!number) throw core::Refusal(core::RefusalKind::invalid, "Timing settings must be whole seconds");
  return *number;
}

}  // namespace

void add_display_routes(Application& app, Router& router) {
  router.add("POST", "/api/display", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    // These defaults fill the gaps, not the settings now in force: a body with only `accent` also
    // puts the layout and theme back, so a caller must send everything it wants kept.
    const auto& reset = core::DISPLAY_REQUEST_DEFAULTS;
    app.state().set_display(core::DisplayChoice{
        .layout = text_or(body, "layout", reset.layout),
        .accent = text_or(body, "accent", reset.accent),
        .equalizer = flag_or(body, "equalizer", reset.equalizer),
        .interval_visual = text_or(body, "interval_visual", reset.interval_visual),
        .cdj_glow = text_or(body, "cdj_glow", reset.cdj_glow),
        .theme = text_or(body, "theme", reset.theme),
        .show_dj_data = flag_or(body, "show_dj_data", reset.show_dj_data),
    });
    co_return state_response(app);
  });

  // The addresses stay registered so that a page calling them gets a refusal with a readable
  // reason.
  for (const char* path : {"/api/display-presets/save", "/api/display-presets/apply", "/api/display-presets/delete"}) {
    router.add("POST", path, [](Request&) -> asio::awaitable<Response> {
      throw core::Refusal(core::RefusalKind::switched_off, "Saved overlay presets are coming soon");
      // Never reached, but the co_return makes this lambda a coroutine. Without it the refusal
      // would be thrown when the handler is called, not when its result is awaited.
      co_return Response{};
    });
  }

  router.add("POST", "/api/settings", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    const auto& reset = core::TIMING_DEFAULTS;
    // Both values are read before set_timing runs, so a bad second value leaves the first one
    // unapplied too.
    app.state().set_timing(core::TimingSettings{seconds_or(body, "switch_delay_seconds", reset.switch_delay_seconds),
                                                seconds_or(body, "minimum_display_seconds", reset.minimum_display_seconds)});
    co_return state_response(app);
  });
}

}  // namespace corvane::server
