// Web recognition client: decodes the sample, signs it and posts the signature as a tag request.
#include "recognition/shazam_web_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include "net/http_client.hpp"
#include "platform/process_info.hpp"
#include "recognition/audio_decode.hpp"
#include "recognition/recognition_error.hpp"
#include "util/json_util.hpp"

namespace corvane::recognition {

namespace json = boost::json;

namespace {

// The open clients pick one of these per request; the service knows them all.
constexpr std::array<const char*, 4> kUserAgents{
    "Dalvik/2.1.0 (Linux; U; Android 5.0.2; VS980 4G Build/LRX22G)",
    "Dalvik/1.6.0 (Linux; U; Android 4.4.2; SM-T210 Build/KOT49H)",
    "Dalvik/2.1.0 (Linux; U; Android 5.1.1; SM-G928X Build/LMY47X)",
    "Dalvik/2.1.0 (Linux; U; Android 6.0.1; Nexus 6P Build/MMB29P)",
};

// Begins with the question mark, so lookup() can append it directly after the second UUID in the
// path.
constexpr std::string_view kTagQuery =
    "?sync=true&webv3=true&sampling=true&connected=&shazamapiversion=v3&sharehub=true"
    "&hubv5minorversion=v5.1&hidelb=true&video=v3";

// Two 64-bit draws fill the 16 bytes, lowest byte first, and the version and variant bits are then
// forced over them. The text form is 36 characters with upper-case hex digits.
std::string random_uuid(std::mt19937_64& random) {
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t v = random();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // The high half of byte 6 becomes 4, the mark of a random UUID: 0xA7 turns into 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    out += hex;
  }
  return out;
}

// The local zone's name; the clients' usual zone when the system cannot say.
std::string local_timezone() {
  std::string name = platform::local_zone_name();
  return name.empty() ? "Europe/Paris" : name;
}

std::string status_message(int status) {
  if (status == 429) {
    return "The recognition service is rate-limiting this computer. Wait a few minutes before trying again.";
  }
  return "The recognition service answered with an error (HTTP " + std::to_string(status) + ").";
}

// Retry-After in seconds (the form rate limiters send); a date or nonsense gives nothing, and
// the caller's own back-off applies. Held within an hour.
std::optional<double> retry_after(const net::HttpResponse& response) {
  std::string text = util::trim(response.header("Retry-After"));
  // Digits only, and at most nine of them, so std::stod below can neither fail to parse nor go out
  // of range. "1.5" and "-3" are turned down as well.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // "0" becomes 1 second and "7200" becomes 3600.
  return std::clamp(std::stod(text), 1.0, 3600.0);
}


// The bytes are a parameter, so they live in the coroutine's own frame on the worker.
boost::asio::awaitable<Signature> sign_sample(std::string file_bytes, Interpolation interpolation,
                                              const ShazamWebOptions& options) {
  // A supplied sign function replaces both decoding and signing. The options are held by reference
  // to the client's own member, so the client must outlive a running lookup.
  if (options.sign) co_return options.sign(file_bytes, interpolation);
  co_return make_signature(decode_audio(file_bytes), interpolation);
}

}  // namespace

// Settles every default once, so lookup() need not test for empty options. Trailing slashes go
// because lookup() adds a path that starts with one.
ShazamWebClient::ShazamWebClient(ShazamWebOptions options)
    : options_(std::move(options)), http_(std::make_unique<net::HttpClient>()) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
  // Read once here, so a later change of the system's zone is not noticed by this client.
  if (options_.timezone.empty()) options_.timezone = local_timezone();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  signer_ = options_.signer;
  if (!signer_) {
    // With a single thread, samples signed on the client's own pool are handled one after another.
    own_signer_ = std::make_unique<boost::asio::thread_pool>(1);
    signer_ = own_signer_->get_executor();
  }
}

ShazamWebOptions web_options(const util::Config& config) {
  ShazamWebOptions options;
  options.base_url = config.shazam_url;
  return options;
}

ShazamWebClient::ShazamWebClient(const util::Config& config) : ShazamWebClient(web_options(config)) {}

// Joining lets signing work that is already queued finish while options_, which it refers to,
// still exists. A signer passed in through the options belongs to the caller and is left running.
ShazamWebClient::~ShazamWebClient() {
  if (own_signer_) own_signer_->join();
}

boost::asio::awaitable<json::object> ShazamWebClient::lookup(std::string file_bytes) {
  // A hostile or long sample costs far more than the hop to the worker and back.
  Signature signature = co_await boost::asio::co_spawn(
      signer_, sign_sample(std::move(file_bytes), options_.interpolation, options_), boost::asio::use_awaitable);

  // One generator per thread avoids locking. Its uses all lie before the next co_await, after
  // which the coroutine might continue on a different thread.
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(options_.now().time_since_epoch()).count();

  json::object body{
      {"timezone", options_.timezone},
      {"signature", json::object{{"uri", signature.data_uri()}, {"samplems", signature.samplems()}, {"timestamp", timestamp}}},
      {"timestamp", timestamp},
      {"context", json::object{}},
      {"geolocation", json::object{}},
  };

  net::HttpRequest request;
  request.method = "POST";
  request.url = options_.base_url + "/discovery/v5/en/US/android/-/tag/" + random_uuid(random) + "/" +
                random_uuid(random) + std::string(kTagQuery);
  // The remainder picks an index from 0 to 3.
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", kUserAgents[random() % kUserAgents.size()]},
                     {"Content-Language", "en_US"}};
  request.body = json::serialize(body);
  request.timeout = options_.timeout;
  // Should a 3xx answer come back, the status check below turns it into a ShazamWebError.
  request.max_redirects = 0;

  net::HttpResponse response;
  try {
    response = co_await http_->request(std::move(request));
  } catch (const net::TimeoutError&) {
    // The exception type is kept so that callers can still tell a timeout from an unreachable
    // service; only the text changes.
    throw net::TimeoutError("The recognition service did not answer in time.");
  } catch (const net::NetworkError& e) {
    throw ShazamWebError(std::string("Could not reach the recognition service: ") + e.what());
  }
  // Must come before the general status check, which would also catch 429 but lose the waiting
  // time and the more specific type.
  if (response.status == 429) throw ServiceRefusedError(status_message(response.status), retry_after(response));
  if (response.status < 200 || response.status > 299) throw ShazamWebError(status_message(response.status));

  // With an error code passed in, parse() reports bad JSON through it instead of throwing, so the
  // failure can be mapped below.
  boost::system::error_code ec;
  json::value answer = json::parse(response.body, ec);
  constexpr const char* kUnreadable = "The recognition service sent an answer that could not be read.";
  if (ec) throw ServiceRefusedError(kUnreadable, std::nullopt);
  // Valid JSON of another kind, such as an array, is not taken for rate limiting and gets the
  // general error.
  if (!answer.is_object()) throw ShazamWebError(kUnreadable);
  co_return std::move(answer.get_object());
}

}  // namespace corvane::recognition
