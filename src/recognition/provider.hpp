// Recognition providers: one sample's bytes in, a track (artist, title, artwork) or
// nothing out, whichever service did the work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/track.hpp"
#include "recognition/recognition_error.hpp"
#include "util/config.hpp"

namespace corvane::recognition {

class ShazamWebClient;
struct ShazamWebOptions;

class RecognitionProvider {
 public:
  virtual ~RecognitionProvider() = default;
  virtual std::string name() const { return "unknown"; }
  // A track with exactly `artist`, `title` and `artwork`, or nothing for no match. Throws
  // RecognitionServiceError, net::TimeoutError, or a general failure with a message.
  virtual boost::asio::awaitable<std::optional<core::Record>> recognize(std::string audio) = 0;
};

// Runs the native matcher helper on a temporary WAV file.
class ShazamKitProvider final : public RecognitionProvider {
 public:
  // Throws std::runtime_error("ShazamKit helper was not found at <path>") unless the path
  // is an existing regular file (links followed).
  explicit ShazamKitProvider(std::filesystem::path helper,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string name() const override { return "Apple ShazamKit"; }
  boost::asio::awaitable<std::optional<core::Record>> recognize(std::string audio) override;

 private:
  std::filesystem::path helper_;
  std::chrono::milliseconds timeout_;
};

// Shazam's public web recognition service (the provider setting's "test", hence the name).
class ShazamTestProvider final : public RecognitionProvider {
 public:
  explicit ShazamTestProvider(const util::Config& config);
  explicit ShazamTestProvider(ShazamWebOptions options);
  ~ShazamTestProvider() override;
  std::string name() const override { return "Shazam test connection"; }
  boost::asio::awaitable<std::optional<core::Record>> recognize(std::string audio) override;

 private:
  std::unique_ptr<ShazamWebClient> client_;
};

// The helper first, the web service as fallback: asks the fallback only when the primary's
// catalogue lookup could not be completed.
class BetaFallbackProvider final : public RecognitionProvider {
 public:
  BetaFallbackProvider(std::unique_ptr<RecognitionProvider> primary, std::unique_ptr<RecognitionProvider> fallback);
  std::string name() const override { return "Apple ShazamKit with beta backup"; }
  boost::asio::awaitable<std::optional<core::Record>> recognize(std::string audio) override;

 private:
  std::unique_ptr<RecognitionProvider> primary_;
  std::unique_ptr<RecognitionProvider> fallback_;
};

// The track the helper's JSON output describes; throws as the helper contract says.
std::optional<core::Record> read_helper_output(int status, const std::string& out, const std::string& err);

// The track of a web-service answer, or nothing when it carries none.
std::optional<core::Record> read_service_answer(const boost::json::object& answer);

// `resource_dir`/native/corvane-shazamkit.
std::filesystem::path default_helper_path(const std::filesystem::path& resource_dir);

// Builds the provider the settings name. Throws std::runtime_error with the start-up
// failure's message ("Unknown recognition provider: …", "ShazamKit helper was not found at …").
// `workers`: where the web service's samples are decoded and signed (see ShazamWebOptions).
std::unique_ptr<RecognitionProvider> create_provider(const util::Config& config,
                                                      const std::filesystem::path& resource_dir,
                                                      boost::asio::any_io_executor workers = {});

}  // namespace corvane::recognition
