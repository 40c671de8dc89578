// Overlay display settings, recognition timing and the switched-off display presets.
#include <initializer_list>

#include "server/app.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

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
  if (!number) throw HttpError{400, "Timing settings must be whole seconds"};
  return *number;
}

}  // namespace

void add_display_routes(Application& app, Router& router) {
  router.add("POST", "/api/display", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    std::string layout = text_or(body, "layout", "sleeve");
    std::string accent = text_or(body, "accent", core::DEFAULT_ACCENT);
    bool equalizer = flag_or(body, "equalizer", true);
    std::string interval_visual = text_or(body, "interval_visual", "vinyl");
    std::string cdj_glow = text_or(body, "cdj_glow", core::DEFAULT_CDJ_GLOW);
    std::string theme = text_or(body, "theme", "standard");
    bool show_dj_data = flag_or(body, "show_dj_data", false);

    if (!one_of(layout, {"sleeve", "artwork", "text"})) throw HttpError{400, "Unknown display layout"};
    if (!one_of(interval_visual, {"vinyl", "cdj"})) throw HttpError{400, "Unknown interval visual"};
    if (!one_of(theme, {"club_neon", "deep_space", "minimal", "future_hud", "standard"})) {
      throw HttpError{400, "Unknown overlay theme"};
    }
    if (!core::is_colour(accent)) throw HttpError{400, "Accent must be a hex colour"};
    if (!core::is_colour(cdj_glow)) throw HttpError{400, "CDJ glow must be a hex colour"};

    // Overlay themes are switched off: the theme is checked but the stored one stays.
    auto& display = app.state().display;
    display["layout"] = layout;
    display["equalizer"] = equalizer;
    display["interval_visual"] = interval_visual;
    display["accent"] = accent;
    display["cdj_glow"] = cdj_glow;
    display["show_dj_data"] = show_dj_data;
    app.state().save_history();
    co_return state_response(app);
  });

  for (const char* path : {"/api/display-presets/save", "/api/display-presets/apply", "/api/display-presets/delete"}) {
    router.add("POST", path, [](Request&) -> asio::awaitable<Response> {
      throw HttpError{403, "Saved overlay presets are coming soon"};
      co_return Response{};
    });
  }

  router.add("POST", "/api/settings", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    std::int64_t switch_delay = seconds_or(body, "switch_delay_seconds", 10);
    std::int64_t minimum_display = seconds_or(body, "minimum_display_seconds", 20);
    if (switch_delay < 0 || switch_delay > 120 || minimum_display < 0 || minimum_display > 300) {
      throw HttpError{400, "Timing setting is outside the allowed range"};
    }
    auto& state = app.state();
    state.settings = core::TimingSettings{switch_delay, minimum_display};
    state.drop_vote();
    state.status = "Recognition timing updated";
    state.save_history();
    co_return state_response(app);
  });
}

}  // namespace corvane::server
