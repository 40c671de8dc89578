// The recognition provider chosen by the launcher when the matcher helper ships with it.
#include "launcher/provider_preset.hpp"

namespace corvane::launcher {

bool preset_helper_provider(util::Config& config, const std::filesystem::path& resource_dir,
                            const util::EnvLookup& env) {
  std::error_code ec;
  auto native = resource_dir / "native";
  if (!std::filesystem::is_regular_file(native / "corvane-shazamkit", ec)) return false;
  bool switched_on = env("CORVANE_ENABLE_SHAZAMKIT") == std::optional<std::string>("1") ||
                     std::filesystem::is_regular_file(native / "enable-shazamkit", ec);
  if (!switched_on || env("CORVANE_RECOGNITION_PROVIDER").has_value()) return false;
  config.recognition_provider = "shazamkit";
  return true;
}

}  // namespace corvane::launcher
