// Listening, level readings and sample recognition: the road from the control page's
// audio to the confirmation engine.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cfenv>
#include <cmath>
#include <cstdlib>

#include "net/http_types.hpp"
#include "server/app.hpp"
#include "storage/atomic_file.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"

namespace corvane::server {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kShortestSample = 44'100;

// A number, a text holding a decimal number, or a boolean (1/0); anything else is nothing.
std::optional<double> reading(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return value.to_number<double>();
    case json::kind::bool_:
      return value.get_bool() ? 1.0 : 0.0;
    case json::kind::string: {
      std::string text = util::trim(value.get_string());
      if (text.empty()) return std::nullopt;
      char* end = nullptr;
      double number = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size() || !std::isfinite(number)) return std::nullopt;
      return number;
    }
    default:
      return std::nullopt;
  }
}

[[noreturn]] void bad_number() { throw HttpError(400, "Visualizer bands must be numbers"); }

Response visualizer_answer(const core::AppState& state) {
  const core::LiveReadings& readings = state.readings();
  bool active = state.listening() && state.now() - readings.visualizer_updated_at < 1.0;
  json::array bands;
  for (std::size_t i = 0; i < core::VISUALIZER_BANDS; ++i) bands.emplace_back(active ? readings.visualizer[i] : 0.0);
  Response response = json_response(json::object{{"bands", std::move(bands)}, {"active", active}});
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

double number_or_refuse(const json::value& value) {
  auto number = reading(value);
  if (!number) bad_number();
  return *number;
}

// The reading as posted; every field is checked before anything is stored.
core::LevelReading read_level_reading(const json::object& body) {
  const auto& bands_value = util::member(body, "bands");
  json::array empty;
  const json::array* bands = bands_value.is_null() && !body.contains("bands") ? &empty : bands_value.if_array();
  if (bands == nullptr || bands->size() != core::VISUALIZER_BANDS) {
    throw HttpError(400, "Visualizer requires twelve bands");
  }
  core::LevelReading result;
  for (const auto& band : *bands) result.bands.push_back(number_or_refuse(band));
  if (body.contains("level")) result.level = number_or_refuse(body.at("level"));
  if (auto it = body.find("bpm"); it != body.end()) {
    const auto& bpm = it->value();
    bool forget = bpm.is_null() || (bpm.is_string() && bpm.get_string().empty());
    result.bpm = forget ? std::optional<double>() : std::optional<double>(number_or_refuse(bpm));
  }
  if (auto it = body.find("key"); it != body.end()) {
    result.key = util::truthy(it->value()) ? util::as_text(it->value()) : std::string();
  }
  return result;
}

// `minimal`: the live view stands in for the whole snapshot (the request preferred it).
Response recognize_answer(int status, json::object fields, const core::AppState* state, bool minimal = false) {
  std::string body = json::serialize(fields);
  if (state != nullptr) {
    body.pop_back();  // splice the snapshot text in as the last member
    body += ",\"state\":";
    body += minimal ? state->live_state_text() : state->public_state_text();
    body += '}';
  }
  return Response{status, "application/json", std::move(body), {}};
}

void keep_debug_copy(const std::string& audio) {
  const char* setting = std::getenv("CORVANE_DEBUG_AUDIO_PATH");  // read per request on purpose
  std::string path = setting ? util::trim(setting) : std::string();
  if (path.empty()) return;
  try {
    storage::replace_file(path, audio, 0600);
  } catch (const std::exception& e) {
    util::app_log().error("Could not write the temporary recognition sample", e);
  }
}

// The provider's answer, or its failure as a value: a racing `||` waits for the first
// *successful* branch, so a failure must not be thrown inside the race.
struct Attempt {
  std::optional<core::Record> track;
  std::exception_ptr error;
};

asio::awaitable<Attempt> attempt(Application& app, std::string audio) {
  // No co_await inside a braced initializer: g++ 12 miscompiles that.
  Attempt result;
  try {
    result.track = co_await app.recognition_provider().recognize(std::move(audio));
  } catch (...) {
    result.error = std::current_exception();
  }
  co_return result;
}

// The provider's answer within the time limit; a late answer is abandoned and changes nothing.
asio::awaitable<std::optional<core::Record>> identify(Application& app, std::string audio) {
  asio::steady_timer limit(co_await asio::this_coro::executor, app.config().recognition_timeout);
  auto outcome = co_await (attempt(app, std::move(audio)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) throw net::TimeoutError("Recognition timed out");
  Attempt answer = std::get<0>(std::move(outcome));
  if (answer.error) std::rethrow_exception(answer.error);
  std::optional<core::Record> track = std::move(answer.track);
  co_return track;
}

asio::awaitable<Response> recognize(Application& app, Request& request) {
  auto& state = app.state();
  if (!state.listening()) {
    co_return recognize_answer(409, json::object{{"matched", false}, {"message", "Listening is stopped"}}, &state, request.prefers_minimal());
  }
  if (request.content_length && *request.content_length > kBodyLimit) {
    throw HttpError(413, too_large_message(kBodyLimit, request.content_length));
  }
  std::string audio = co_await request.body();
  if (audio.size() < kShortestSample) {
    co_return recognize_answer(400, json::object{{"matched", false}, {"message", "Audio sample was too short"}}, nullptr);
  }
  keep_debug_copy(audio);

  auto guard = co_await app.recognition_lock().acquire();
  state.begin_recognition();
  std::optional<core::Record> track;
  std::string failure;
  bool timed_out = false;
  try {
    track = co_await identify(app, std::move(audio));
  } catch (const net::TimeoutError&) {
    timed_out = true;
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "Recognition failed";
    util::app_log().error("Recognition failed", e);
  }
  if (timed_out) {
    state.note_recognition_failure(core::AppState::RecognitionFailure::timed_out);
    co_return recognize_answer(
        504, json::object{{"matched", false}, {"message", "Recognition timed out — trying again"}}, nullptr);
  }
  if (!failure.empty()) {
    state.note_recognition_failure(core::AppState::RecognitionFailure::error);
    co_return recognize_answer(502, json::object{{"matched", false}, {"message", failure}}, nullptr);
  }

  if (!track || track->empty()) {
    state.note_miss();
    co_return recognize_answer(200, json::object{{"matched", false}}, &state, request.prefers_minimal());
  }
  core::MatchOutcome outcome = state.note_match(std::move(*track));
  const core::Record& record = outcome.record;
  util::app_log().info("Match: " + core::record_text(record, "artist") + " — " + core::record_text(record, "title"));
  co_return recognize_answer(200, json::object{{"matched", true}, {"changed", outcome.changed}, {"track", record}}, &state,
                             request.prefers_minimal());
}

}  // namespace

void add_recognition_routes(Application& app, Router& router) {
  router.add("GET", "/api/visualizer",
             [&app](Request&) -> asio::awaitable<Response> { co_return visualizer_answer(app.state()); });
  router.add("POST", "/api/visualizer", [&app](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.json_body();
    app.state().note_reading(read_level_reading(body));
    co_return Response{204, "text/plain; charset=utf-8", "", {}};
  });
  router.add("POST", "/api/listening", [&app](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.json_body();
    app.state().set_listening(util::truthy(util::member(body, "listening")));
    co_return state_response(app);
  });
  router.add("POST", "/api/recognize",
             [&app](Request& request) -> asio::awaitable<Response> { co_return co_await recognize(app, request); });
}

}  // namespace corvane::server
