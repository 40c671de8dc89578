// Display settings, published branding and the interval logo.
#include <algorithm>
#include <stdexcept>

#include "core/app_state.hpp"

namespace corvane::core {

// The key names must match the ones set_display() writes, or a choice would land beside the
// default instead of replacing it.
json::object default_display() {
  const auto& d = DISPLAY_DEFAULTS;
  return json::object{{"layout", d.layout},
                      {"accent", d.accent},
                      {"equalizer", d.equalizer},
                      {"interval_visual", d.interval_visual},
                      {"cdj_glow", d.cdj_glow},
                      {"theme", d.theme},
                      {"show_dj_data", d.show_dj_data}};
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

// The length test comes first, so text[0] is never read on an empty view. "#1aB2c3" passes; "#fff"
// fails because it has only 4 characters.
bool is_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Compares exactly, case included, so "Dark" does not match a choice spelt "dark".
bool is_one_of(std::string_view value, std::span<const std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// Checks everything before the first write: refuse() throws, so a bad colour at the end still
// leaves display_ as it was, layout included.
void AppState::set_display(const DisplayChoice& choice) {
  auto refuse = [](const char* message) { throw Refusal(RefusalKind::invalid, message); };
  if (!is_one_of(choice.layout, DISPLAY_LAYOUTS)) refuse("Unknown display layout");
  if (!is_one_of(choice.interval_visual, INTERVAL_VISUALS)) refuse("Unknown interval visual");
  if (!is_one_of(choice.theme, OVERLAY_THEMES)) refuse("Unknown overlay theme");
  if (!is_colour(choice.accent)) refuse("Accent must be a hex colour");
  if (!is_colour(choice.cdj_glow)) refuse("CDJ glow must be a hex colour");
  display_["layout"] = choice.layout;
  display_["equalizer"] = choice.equalizer;
  display_["interval_visual"] = choice.interval_visual;
  display_["accent"] = choice.accent;
  display_["cdj_glow"] = choice.cdj_glow;
  display_["show_dj_data"] = choice.show_dj_data;
  save_history();
}

// Both limits are inclusive and zero is allowed. One value out of range refuses the pair, before
// settings_ or the vote is touched.
void AppState::set_timing(TimingSettings timing) {
  if (timing.switch_delay_seconds < 0 || timing.switch_delay_seconds > SWITCH_DELAY_MAX_SECONDS ||
      timing.minimum_display_seconds < 0 || timing.minimum_display_seconds > MINIMUM_DISPLAY_MAX_SECONDS) {
    throw Refusal(RefusalKind::invalid, "Timing setting is outside the allowed range");
  }
  settings_ = timing;
  drop_vote();
  status_ = "Recognition timing updated";
  save_history();
}

json::object AppState::public_display() const {
  // The override goes into a copy, so display_ keeps whatever theme it holds.
  json::object out = display_;
  out["theme"] = "standard";  // overlay themes are switched off
  return out;
}

std::optional<std::filesystem::path> AppState::interval_logo_path() const {
  if (!store_) return std::nullopt;
  return store_->interval_logo_path();
}

// Needs all three: a store, a remembered MIME type and a version from the store. public_branding()
// applies the same test, so the two must change together.
bool AppState::interval_logo_present() const {
  return store_ && !interval_logo_mime_.empty() && store_->interval_logo_version().has_value();
}

json::object AppState::public_branding() const {
  std::optional<std::int64_t> version;
  // The version is read once, so the flags and the address agree. Version 7 gives
  // "/api/branding/interval-logo?v=7"; with no logo the address is an empty string.
  if (store_ && !interval_logo_mime_.empty()) version = store_->interval_logo_version();
  bool present = version.has_value();
  return json::object{
      {"custom_interval_logo", present},
      {"saved_custom_interval_logo", present},
      {"interval_logo_url",
       present ? "/api/branding/interval-logo?v=" + std::to_string(*version) : std::string()}};
}

void AppState::save_interval_logo(std::string_view bytes, std::string_view mime, std::string_view new_status) {
  if (!store_) throw Refusal(RefusalKind::unavailable, "Custom branding storage is unavailable");
  if (folder_off_) store_->take_folder();  // its failure reaches the caller, as a write's would
  // The bytes go first: if the write throws, the MIME type and the status line still describe the
  // previous logo.
  store_->write_interval_logo(bytes);
  interval_logo_mime_ = std::string(mime);
  save_history();
  status_ = std::string(new_status);
}

// Without a store there is no file to remove, but the MIME type is still cleared, which is enough
// for interval_logo_present() to answer false.
void AppState::remove_interval_logo() {
  if (store_) store_->remove_interval_logo();
  interval_logo_mime_.clear();
  save_history();
  status_ = "Standard Corvane interval cover restored";
}

void AppState::complete_onboarding() {
  onboarding_complete_ = true;
  save_history();
}

}  // namespace corvane::core
