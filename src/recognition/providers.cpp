// The three recognition providers and the rule that picks one at start-up.
#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>


#include <cstdlib>
#include <random>
#include <system_error>

#include "net/timed_process.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "recognition/provider.hpp"
#include "recognition/shazam_web_client.hpp"
#include "util/case_fold.hpp"
#include "util/json_util.hpp"

namespace corvane::recognition {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// UTF-8 with every undecodable byte replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The lead byte tells how long the sequence claims to be: 0xE2 claims 3 bytes. A stray
    // continuation byte such as 0x82 keeps length 1 and then fails the validity test.
    std::size_t length = 1;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    // The length test comes first so that a sequence cut off by the end is not accepted. Only one
    // byte is skipped after a failure, so good text right behind a bad byte survives: "a" followed
    // by 0xE2 0x82 becomes "a" and two replacement characters.
    if (c < 0x80 || (i + length <= text.size() && util::is_valid_utf8(text.substr(i, length)))) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The text member, or `fallback` when it is absent, null or empty; trimmed after that.
std::string text_or(const json::object& object, std::string_view key, std::string_view fallback) {
  const auto& value = util::member(object, key);
  std::string text = util::as_text(value);
  if (text.empty()) text = std::string(fallback);
  return util::trim(text);
}

fs::path expand_home(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    // For "~/bin/x" the slash is dropped with the tilde, since joining an absolute "/bin/x" would
    // discard the home folder. "~bob/x" does not get here and stays as written. Without HOME the
    // result is a relative path.
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / path.substr(path.size() > 1 ? 2 : 1);
  }
  return path;
}

// A fresh "corvane-live-XXXXXX.wav" in the temp folder, created exclusively, mode 0600.
class TempSample {
 public:
  explicit TempSample(std::string_view bytes) {
    auto folder = fs::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "corvane-live-%08x%08x.wav", random(), random());
      auto candidate = folder / name;
      // A refused name leads to a new random one, for at most 100 tries. path_ is set only once
      // the file exists, so it always names a file this object created.
      if (!platform::create_private_file(candidate, bytes)) continue;
      path_ = candidate;
      return;
    }
    throw std::runtime_error("Could not create a unique temporary sample file");
  }
  // Covers the ways out that never reach remove(), such as an exception while the helper runs.
  // Errors are dropped because a destructor must not throw.
  ~TempSample() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  // Two copies would both own the file, and the first one destroyed would delete it under the
  // other.
  TempSample(const TempSample&) = delete;
  TempSample& operator=(const TempSample&) = delete;

  // Removes the file now, reporting any failure other than "already gone".
  void remove() {
    if (path_.empty()) return;
    // path_ is emptied before the attempt, so the destructor does not try again, even when the
    // error below is thrown.
    auto path = std::exchange(path_, fs::path());
    std::error_code error;
    fs::remove(path, error);  // "already gone" is no error here
    if (error) throw std::system_error(error, "Could not remove " + path.string());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// The type of exception matters to BetaFallbackProvider: a RecognitionServiceError makes it ask
// the web service, while the std::runtime_error for a failed exit or malformed output goes through
// to its caller.
std::optional<core::Record> read_helper_output(int status, const std::string& out, const std::string& err) {
  if (status != 0) {
    // Error text may hold any bytes and is repaired to keep the message readable; standard output
    // carries the result and is refused below when it is not valid UTF-8.
    std::string message = util::trim(replace_invalid_utf8(err));
    if (message.empty()) message = "ShazamKit helper exited with " + std::to_string(status);
    throw std::runtime_error(message);
  }
  if (!util::is_valid_utf8(out)) throw std::runtime_error("ShazamKit helper output is not UTF-8 text");
  boost::system::error_code ec;
  json::value parsed = json::parse(out, ec);
  if (ec) throw std::runtime_error("ShazamKit helper output is not JSON: " + ec.message());
  if (!parsed.is_object()) throw std::runtime_error("ShazamKit helper output is not a JSON object");
  const auto& object = parsed.get_object();
  // Without a match, a message tells a failed lookup from an unknown song: {"matched": false}
  // returns nothing, while {"matched": false, "message": "offline"} throws.
  if (!util::truthy(util::member(object, "matched"))) {
    std::string message = util::trim(util::as_text(util::member(object, "message")));
    if (!message.empty()) throw RecognitionServiceError(message);
    return std::nullopt;
  }
  std::string artwork = util::as_text(util::member(object, "artwork"));
  return core::Record{{"artist", text_or(object, "artist", "Unknown artist")},
                      {"title", text_or(object, "title", "Unknown title")},
                      {"artwork", artwork.empty() ? json::value(nullptr) : json::value(artwork)}};
}

std::optional<core::Record> read_service_answer(const json::object& answer) {
  const auto& track_value = util::member(answer, "track");
  // An answer without a usable track counts as no match, not as an error. The type must be checked
  // before get_object is called.
  if (!util::truthy(track_value) || !track_value.is_object()) return std::nullopt;
  const auto& track = track_value.get_object();
  const auto& images_value = util::member(track, "images");
  json::object images = images_value.is_object() ? images_value.get_object() : json::object();
  // This value stays only when none of the three keys below holds text. The first with text wins:
  // an empty "coverart" with a filled "coverarthq" gives the latter.
  json::value artwork = util::member(images, "background");
  for (const char* key : {"coverart", "coverarthq", "background"}) {
    std::string text = util::as_text(util::member(images, key));
    if (!text.empty()) {
      artwork = text;
      break;
    }
  }
  return core::Record{{"artist", text_or(track, "subtitle", "Unknown artist")},
                      {"title", text_or(track, "title", "Unknown title")},
                      {"artwork", artwork}};
}

ShazamKitProvider::ShazamKitProvider(fs::path helper, std::chrono::milliseconds timeout)
    : helper_(std::move(helper)), timeout_(timeout) {
  // Checked before the path, so a computer that cannot run the helper at all gets this message and
  // not one about a missing file.
  if (!platform::can_run_children()) {
    throw std::runtime_error("The ShazamKit provider needs macOS: choose the \"test\" provider on this computer");
  }
  std::error_code ec;
  if (!fs::is_regular_file(helper_, ec)) {
    throw std::runtime_error("ShazamKit helper was not found at " + helper_.string());
  }
}

asio::awaitable<std::optional<core::Record>> ShazamKitProvider::recognize(std::string audio) {
  // The sample lives in the coroutine's frame, so the file stays in place while the helper runs
  // and is deleted if run_process throws.
  TempSample sample(audio);
  audio.clear();
  std::vector<std::string> args{sample.path().string()};
  net::ProcessOptions options;
  options.timeout = timeout_;
  auto result = co_await net::run_process(helper_.string(), std::move(args), options);
  // Removed before the output is read, so the file is gone even when that output is rejected. A
  // failed removal throws, and the helper's result is then lost.
  sample.remove();
  co_return read_helper_output(result.status, result.out, result.err);
}

ShazamTestProvider::ShazamTestProvider(const util::Config& config)
    : client_(std::make_unique<ShazamWebClient>(config)) {}

ShazamTestProvider::ShazamTestProvider(ShazamWebOptions options)
    : client_(std::make_unique<ShazamWebClient>(std::move(options))) {}

// Defined here because the header only declares ShazamWebClient, and unique_ptr needs the complete
// type to delete it.
ShazamTestProvider::~ShazamTestProvider() = default;

asio::awaitable<std::optional<core::Record>> ShazamTestProvider::recognize(std::string audio) {
  // The lookup runs on client_, so the provider must outlive this coroutine. Exceptions from the
  // lookup pass to the caller.
  json::object answer = co_await client_->lookup(std::move(audio));
  co_return read_service_answer(answer);
}

BetaFallbackProvider::BetaFallbackProvider(std::unique_ptr<RecognitionProvider> primary,
                                           std::unique_ptr<RecognitionProvider> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

asio::awaitable<std::optional<core::Record>> BetaFallbackProvider::recognize(std::string audio) {
  bool lookup_failed = false;
  try {
    // The audio is copied, not moved, because the fallback may still need it. A plain "no match"
    // is returned as the final answer without asking the fallback.
    co_return co_await primary_->recognize(audio);
  } catch (const RecognitionServiceError&) {
    // co_await is not allowed inside a catch handler, so the handler only sets a flag and the
    // fallback is awaited after it.
    lookup_failed = true;
  }
  if (lookup_failed) co_return co_await fallback_->recognize(std::move(audio));
  co_return std::nullopt;
}

fs::path default_helper_path(const fs::path& resource_dir) { return resource_dir / "native" / "corvane-shazamkit"; }

std::unique_ptr<RecognitionProvider> create_provider(const util::Config& config, const fs::path& resource_dir,
                                                      asio::any_io_executor workers) {
  ShazamWebOptions web = web_options(config);
  web.signer = std::move(workers);
  // Case and surrounding space do not matter: " Apple " selects the same provider as "apple".
  std::string choice = util::fold_case(util::trim(config.recognition_provider));
  if (choice == "apple" || choice == "shazamkit" || choice == "official") {
    // An empty helper setting counts as unset and leads to the default path under resource_dir.
    fs::path helper = config.shazamkit_helper && !config.shazamkit_helper->empty()
                          ? expand_home(*config.shazamkit_helper)
                          : default_helper_path(resource_dir);
    // The constructor throws when the helper is missing, so start-up fails then; the web service
    // steps in only for failed lookups later.
    auto primary = std::make_unique<ShazamKitProvider>(helper, config.recognition_timeout);
    return std::make_unique<BetaFallbackProvider>(std::move(primary), std::make_unique<ShazamTestProvider>(std::move(web)));
  }
  if (choice == "test" || choice == "prototype" || choice == "shazam") {
    return std::make_unique<ShazamTestProvider>(std::move(web));
  }
  // An empty setting ends here too; the message shows the trimmed and folded value.
  throw std::runtime_error("Unknown recognition provider: " + choice);
}

}  // namespace corvane::recognition
