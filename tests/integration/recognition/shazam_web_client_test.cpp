// The web recognition client against a fake recognition service on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <future>
#include <regex>

#include "fakes/fake_http_server.hpp"
#include "net/http_types.hpp"
#include "recognition/audio_decode.hpp"
#include "recognition/recognition_error.hpp"
#include "recognition/provider.hpp"
#include "recognition/shazam_web_client.hpp"
#include "support/run_to_completion.hpp"
#include "unit/recognition/fixture_files.hpp"

namespace corvane::recognition {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using fakes::FakeHttpServer;
using fakes::json_answer;
using fakes::text_answer;
using testing::read_bytes;
using testing::read_json;
using testing::recognition_data;

// Exercises the web recognition client from a WAV sample to the HTTP request and back to a track,
// a no-match or an exception. A test registers a scripted answer on the loopback server, points
// the client at it, runs recognize to its end and then inspects the result and the recorded
// requests. The answer has to be registered before the call. Two parameterized suites share the
// fixture, one for readable answers and one for failures, and the last test replaces the signer to
// watch how it runs beside the event loop.
constexpr const char* kTagPath = "/discovery/v5/*";
// A fixed clock makes the timestamps in the request predictable: the same number of milliseconds
// is expected in the body.
const core::SystemTime kNow = core::SystemTime(std::chrono::milliseconds(1731400000123));

using corvane::testing::run_to_completion;

ShazamWebOptions options_for(const FakeHttpServer& fake) {
  ShazamWebOptions options;
  // The added slash checks how the address is joined: the request path must still begin with a
  // single "/". The settings test passes the address without it.
  options.base_url = fake.url() + "/";
  options.timezone = "Europe/Berlin";
  options.now = [] { return kNow; };
  return options;
}

std::string answer_file(const char* name) { return read_bytes(recognition_data(std::string("answers/") + name)); }

class ShazamWebClientTest : public ::testing::Test {
 protected:
  // Server and sample are rebuilt for each test, so the list of recorded requests starts out
  // empty.
  FakeHttpServer fake;
  std::string sample = read_bytes(recognition_data("signatures/speech.wav"));
};

TEST_F(ShazamWebClientTest, SendsAWellFormedTagRequest) {
  fake.on("POST", kTagPath, json_answer(answer_file("match.json")));
  ShazamTestProvider client(options_for(fake));
  auto track = run_to_completion(client.recognize(sample));
  // The second call is there only to compare its identifiers with those of the first.
  run_to_completion(client.recognize(sample));

  ASSERT_TRUE(track);
  // The whole record is compared, so an additional key would fail as well.
  EXPECT_EQ(*track, (json::object{{"artist", "Nachtfalter"},
                                  {"title", "Schwarzlicht"},
                                  {"artwork", read_json(recognition_data("answers/match.json")).at("track").at("images").at("coverart")}}));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";
  std::smatch ids;
  // The matches in ids point into request.path, so the requests list has to stay alive while they
  // are used.
  ASSERT_TRUE(std::regex_match(request.path, ids, std::regex("/discovery/v5/en/US/android/-/tag/(" + uuid + ")/(" + uuid + ")")))
      << request.path;
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(requests[1].path.find(ids[1].str()), std::string::npos) << "identifiers must be fresh per request";
  // Each pair must be present, with "connected" carrying an empty value. Their order and any
  // further parameters are left open.
  for (const auto& [key, value] : net::Params{{"sync", "true"}, {"webv3", "true"}, {"sampling", "true"}, {"connected", ""},
                                              {"shazamapiversion", "v3"}, {"sharehub", "true"}, {"video", "v3"}}) {
    EXPECT_NE(std::find(request.query.begin(), request.query.end(), std::pair{key, value}), request.query.end()) << key;
  }
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_TRUE(request.header("User-Agent").starts_with("Dalvik/")) << request.header("User-Agent");

  auto body = json::parse(request.body).as_object();
  // The stored signature belongs to the same sample, so decoding and signing have to reproduce its
  // uri and length exactly.
  auto expected = read_json(recognition_data("signatures/speech.json")).at("direct").as_object();
  EXPECT_EQ(body.at("signature").at("uri"), expected.at("uri"));
  EXPECT_EQ(body.at("signature").at("samplems"), expected.at("samplems"));
  EXPECT_EQ(body.at("signature").at("timestamp"), 1731400000123);
  EXPECT_EQ(body.at("timestamp"), 1731400000123);
  EXPECT_EQ(body.at("timezone"), "Europe/Berlin");
}

TEST_F(ShazamWebClientTest, TakesItsAddressFromTheSettings) {
  fake.on("POST", kTagPath, json_answer(answer_file("no-match.json")));
  // Every variable but the address reads as unset, so the client has to work with the defaults for
  // the rest.
  auto config = util::Config::from_environment([this](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "CORVANE_SHAZAM_URL") return fake.url();
    return std::nullopt;
  });
  ShazamTestProvider client(config);
  EXPECT_FALSE(run_to_completion(client.recognize(sample)));
  // The one recorded request shows that the address was really used; an empty result alone would
  // not prove it.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// artwork_key names the image in the answer file that should become the artwork: the cover where
// the answer has one, the background where that is all there is.
struct AnswerCase {
  const char* file;
  const char* artwork_key;  // nullptr: no match
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AnswerCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.file; }

class ShazamAnswers : public ShazamWebClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ShazamAnswers, GiveTheTrackOrNoMatch) {
  fake.on("POST", kTagPath, json_answer(answer_file(GetParam().file)));
  ShazamTestProvider client(options_for(fake));
  auto track = run_to_completion(client.recognize(sample));
  // Without a match there is no artwork to look up, so the test ends before the answer's images
  // are read.
  if (!GetParam().artwork_key) {
    EXPECT_FALSE(track);
    return;
  }
  ASSERT_TRUE(track);
  auto images = read_json(recognition_data(std::string("answers/") + GetParam().file)).at("track").at("images");
  EXPECT_EQ(track->at("artwork"), images.at(GetParam().artwork_key));
  EXPECT_EQ(track->at("artist"), "Nachtfalter");
}

INSTANTIATE_TEST_SUITE_P(Recorded, ShazamAnswers,
                         ::testing::Values(AnswerCase{"match.json", "coverart"},
                                           AnswerCase{"background-only.json", "background"},
                                           AnswerCase{"no-match.json", nullptr},
                                           AnswerCase{"no-match-without-retryms.json", nullptr}));

// The last two members have defaults, so a row for an ordinary failure can leave them out.
struct FailureCase {
  const char* name;
  fakes::ScriptedResponse answer;
  const char* message_part;
  // A refusal (ask later, not at once), and the wait the service asked for.
  bool refused = false;
  std::optional<double> retry_after = std::nullopt;
};

fakes::ScriptedResponse limited(const char* retry_after) {
  fakes::ScriptedResponse answer = text_answer("<html><body>Too Many Requests</body></html>", 429);
  answer.headers.emplace_back("Retry-After", retry_after);
  return answer;
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ShazamFailures : public ShazamWebClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ShazamFailures, AreReportedWithAReadableMessage) {
  // The answer comes from the table row, so every row runs through the same client code and
  // differs only in what the service says.
  fake.on("POST", kTagPath, GetParam().answer);
  ShazamTestProvider client(options_for(fake));
  try {
    run_to_completion(client.recognize(sample));
    ADD_FAILURE() << "no failure reported";
  } catch (const ShazamWebError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
    // Casting the pointer gives null instead of throwing, so one check covers both directions: a
    // refusal must be of this type and any other failure must not be.
    const auto* refusal = dynamic_cast<const ServiceRefusedError*>(&e);
    EXPECT_EQ(refusal != nullptr, GetParam().refused);
    // "40" has to arrive as 40.0 seconds. A Retry-After that holds a date gives no wait at all,
    // yet the answer still counts as a refusal.
    if (refusal != nullptr) EXPECT_EQ(refusal->retry_after, GetParam().retry_after);
  }
}

// Status 429 and an HTML page in place of JSON are refusals. 503, 404 and a JSON array are
// ordinary failures, the array because the client needs an object.
INSTANTIATE_TEST_SUITE_P(
    Answers, ShazamFailures,
    ::testing::Values(FailureCase{"rate_limited", text_answer("", 429), "rate-limiting this computer", true},
                      FailureCase{"rate_limited_for_40_s", limited("40"), "rate-limiting this computer", true, 40.0},
                      FailureCase{"retry_after_a_date", limited("Wed, 21 Oct 2026 07:28:00 GMT"), "rate-limiting", true},
                      FailureCase{"server_error", text_answer("oops", 503), "HTTP 503"},
                      FailureCase{"not_found", json_answer(R"({"error": "x"})", 404), "HTTP 404"},
                      FailureCase{"html_page", text_answer("<html><body>Shazam</body></html>"), "could not be read", true},
                      FailureCase{"json_array", json_answer("[1, 2]"), "could not be read"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ShazamWebClientTest, ReportsAnUnreachableService) {
  ShazamWebOptions options = options_for(fake);
  // Nothing normally listens on port 1, so the connection is refused at once and no time limit
  // comes into play.
  options.base_url = "http://127.0.0.1:1";
  ShazamTestProvider client(options);
  try {
    run_to_completion(client.recognize(sample));
    ADD_FAILURE() << "no failure reported";
  } catch (const ShazamWebError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not reach the recognition service")) << e.what();
  }
}

TEST_F(ShazamWebClientTest, GivesUpAfterItsTimeLimit) {
  auto slow = json_answer(answer_file("match.json"));
  // The answer would be a match, but it comes after 3 s against a limit of 200 ms, so only the
  // limit can end the call.
  slow.delay = std::chrono::seconds(3);
  fake.on("POST", kTagPath, slow);
  ShazamWebOptions options = options_for(fake);
  options.timeout = std::chrono::milliseconds(200);
  ShazamTestProvider client(options);
  EXPECT_THROW(run_to_completion(client.recognize(sample)), net::TimeoutError);
}

TEST_F(ShazamWebClientTest, RefusesUndecodableAudioWithoutAsking) {
  // A usable answer is registered on purpose: if the client sent anything, the call would succeed.
  // The empty request list then shows that decoding failed first.
  fake.on("POST", kTagPath, json_answer(answer_file("match.json")));
  ShazamTestProvider client(options_for(fake));
  EXPECT_THROW(run_to_completion(client.recognize("not a sound file at all, just text")), AudioDecodeError);
  EXPECT_TRUE(fake.requests().empty());
}

// The program has one event loop: a sample being decoded and signed must not stop it from
// answering the pages. The signer below waits until the loop has served something while it
// runs, which can only happen when signing runs beside the loop.
TEST_F(ShazamWebClientTest, SignsSamplesBesideTheEventLoop) {
  fake.on("POST", kTagPath, json_answer(answer_file("match.json")));
  // Atomic because the signer sets it on one thread while the loop reads it on another.
  std::atomic<bool> signing = false;
  std::promise<void> loop_served;
  auto served = loop_served.get_future();
  ShazamWebOptions options = options_for(fake);
  // The signer holds references to locals of this test. That works because io.run() returns only
  // after the recognition has finished.
  options.sign = [&](const std::string& bytes, Interpolation interpolation) {
    signing = true;
    // The wait is bounded so that a signer running on the loop's own thread fails the test instead
    // of hanging it: it would block the loop, and the promise could never be fulfilled.
    EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the event loop served nothing while a sample was signed";
    // A real signature is still produced, so the request goes out and the call can end with a
    // track.
    return make_signature(decode_audio(bytes), interpolation);
  };
  ShazamTestProvider client(options);

  asio::io_context io;
  auto track = asio::co_spawn(io, client.recognize(sample), asio::use_future);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        // Each pause of 1 ms gives the loop back, so the recognition can proceed between two looks
        // at the flag.
        while (!signing) {
          tick.expires_after(std::chrono::milliseconds(1));
          co_await tick.async_wait(asio::use_awaitable);
        }
        // Reached only when the loop got a turn while the signer was waiting. A promise can be
        // fulfilled just once, which fits the single recognition started here.
        loop_served.set_value();
      },
      asio::detached);
  // Runs both coroutines on this thread and returns when they are done, so the future is ready
  // when it is read.
  io.run();
  EXPECT_TRUE(track.get());
}

}  // namespace
}  // namespace corvane::recognition
