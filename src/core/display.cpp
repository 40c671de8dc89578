// Display settings, published branding and the interval logo.
#include <stdexcept>

#include "core/app_state.hpp"

namespace corvane::core {

json::object default_display() {
  return json::object{{"layout", "sleeve"},       {"accent", DEFAULT_ACCENT},
                      {"equalizer", true},        {"interval_visual", "cdj"},
                      {"cdj_glow", DEFAULT_CDJ_GLOW}, {"theme", "standard"},
                      {"show_dj_data", false}};
}

json::object default_twitch_status() {
  return json::object{{"connected", false}, {"authorizing", false}, {"status", "Not connected"},
                      {"channel", ""},      {"username", ""},       {"last_activity", ""},
                      {"auth_url", ""},     {"user_code", ""}};
}

json::object default_discogs_status() {
  return json::object{{"configured", true}, {"connected", false}, {"username", ""},
                      {"status", "Not connected"}};
}

bool is_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

json::object AppState::public_display() const {
  json::object out = display;
  out["theme"] = "standard";  // overlay themes are switched off
  return out;
}

std::optional<std::filesystem::path> AppState::interval_logo_path() const {
  if (!store_) return std::nullopt;
  return store_->interval_logo_path();
}

bool AppState::interval_logo_present() const {
  return store_ && !interval_logo_mime.empty() && store_->interval_logo_version().has_value();
}

json::object AppState::public_branding() const {
  std::optional<std::int64_t> version;
  if (store_ && !interval_logo_mime.empty()) version = store_->interval_logo_version();
  bool present = version.has_value();
  return json::object{
      {"custom_interval_logo", present},
      {"saved_custom_interval_logo", present},
      {"interval_logo_url",
       present ? "/api/branding/interval-logo?v=" + std::to_string(*version) : std::string()}};
}

void AppState::save_interval_logo(std::string_view bytes, std::string_view mime) {
  if (!store_) throw std::runtime_error("Custom branding storage is unavailable");
  store_->write_interval_logo(bytes);
  interval_logo_mime = std::string(mime);
  save_history();
}

void AppState::remove_interval_logo() {
  if (store_) store_->remove_interval_logo();
  interval_logo_mime.clear();
  save_history();
}

}  // namespace corvane::core
