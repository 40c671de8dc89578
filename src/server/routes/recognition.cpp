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

double clamp_unit(double value) { return std::clamp(value, 0.0, 1.0); }

[[noreturn]] void bad_number() { throw HttpError(400, "Visualizer bands must be numbers"); }

Response visualizer_answer(const core::AppState& state) {
  bool active = state.listening && state.now() - state.visualizer_updated_at < 1.0;
  json::array bands;
  for (std::size_t i = 0; i < core::VISUALIZER_BANDS; ++i) bands.emplace_back(active ? state.visualizer[i] : 0.0);
  Response response = json_response(json::object{{"bands", std::move(bands)}, {"active", active}});
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

void store_reading(core::AppState& state, const json::object& body) {
  const auto& bands_value = util::member(body, "bands");
  json::array empty;
  const json::array* bands = bands_value.is_null() && !body.contains("bands") ? &empty : bands_value.if_array();
  if (bands == nullptr || bands->size() != core::VISUALIZER_BANDS) {
    throw HttpError(400, "Visualizer requires twelve bands");
  }
  std::vector<double> levels;
  for (const auto& band : *bands) {
    auto number = reading(band);
    if (!number) bad_number();
    levels.push_back(clamp_unit(*number));
  }
  state.visualizer = std::move(levels);

  double level = 0.0;
  if (body.contains("level")) {
    auto number = reading(body.at("level"));
    if (!number) bad_number();
    level = *number;
  }
  state.input_level = clamp_unit(level);

  if (auto it = body.find("bpm"); it != body.end()) {
    const auto& bpm = it->value();
    if (bpm.is_null() || (bpm.is_string() && bpm.get_string().empty())) {
      state.live_bpm.reset();
      state.live_bpm_updated_at = core::kNever;
    } else {
      auto number = reading(bpm);
      if (!number) bad_number();
      double rounded = std::nearbyint(*number);  // halves go to the even neighbour
      if (rounded >= 60 && rounded <= 200) {
        state.live_bpm = static_cast<std::int64_t>(rounded);
        state.live_bpm_updated_at = state.now();
      }
    }
  }

  if (auto it = body.find("key"); it != body.end()) {
    std::string key = util::truthy(it->value()) ? util::trim(util::as_text(it->value())) : std::string();
    if (key.empty()) {
      state.live_key.clear();
      state.live_key_updated_at = core::kNever;
    } else {
      state.live_key = util::first_code_points(key, 32);
      state.live_key_updated_at = state.now();
    }
  }
  state.note_input_level();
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

std::string status_after_match(const core::AppState& state, bool changed, const std::string& key) {
  if (changed) return "Track identified";
  if (state.suppressed_track_key && *state.suppressed_track_key == key) {
    return "Interval mode — waiting for a different track";
  }
  if (state.last_candidate && *state.last_candidate != state.current_key()) {
    std::string status = "Incoming track detected — confirming " + std::to_string(state.candidate_count) + "/" +
                         std::to_string(state.confirmations_required());
    if (auto remaining = state.seconds_until_switch(); remaining > 0) status += ", " + std::to_string(remaining) + "s";
    return status;
  }
  return "Current track confirmed";
}

std::string status_after_miss(const core::AppState& state, bool ended_stale_track) {
  if (ended_stale_track) return state.status;
  if (core::record_text(state.track, "source") == "unidentified") return "Track not identified — saved as ID — ID";
  if (state.waiting_after_silence) return "Finding the next track…";
  return "No match — keeping current track";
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
  if (!state.listening) {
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
  state.status = "Checking track…";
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
    state.status = "Recognition timed out — trying again";
    co_return recognize_answer(
        504, json::object{{"matched", false}, {"message", "Recognition timed out — trying again"}}, nullptr);
  }
  if (!failure.empty()) {
    state.status = "Recognition error — trying again";
    co_return recognize_answer(502, json::object{{"matched", false}, {"message", failure}}, nullptr);
  }

  if (!track || track->empty()) {
    bool ended = state.note_no_match();
    state.status = status_after_miss(state, ended);
    co_return recognize_answer(200, json::object{{"matched", false}}, &state, request.prefers_minimal());
  }
  core::Record record = *track;
  record["source"] = "automatic";
  record["updated_at"] = state.utc_text();
  record = state.match_vinyl(record);
  bool changed = state.accept_match(record);
  state.status = status_after_match(state, changed, core::track_key(record));
  util::app_log().info("Match: " + core::record_text(record, "artist") + " — " + core::record_text(record, "title"));
  co_return recognize_answer(200, json::object{{"matched", true}, {"changed", changed}, {"track", record}}, &state, request.prefers_minimal());
}

}  // namespace

void add_recognition_routes(Application& app, Router& router) {
  router.add("GET", "/api/visualizer",
             [&app](Request&) -> asio::awaitable<Response> { co_return visualizer_answer(app.state()); });
  router.add("POST", "/api/visualizer", [&app](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.json_body();
    store_reading(app.state(), body);
    co_return Response{204, "text/plain; charset=utf-8", "", {}};
  });
  router.add("POST", "/api/listening", [&app](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.json_body();
    auto& state = app.state();
    state.listening = util::truthy(util::member(body, "listening"));
    state.status = state.listening ? "Listening" : "Stopped";
    co_return state_response(app);
  });
  router.add("POST", "/api/recognize",
             [&app](Request& request) -> asio::awaitable<Response> { co_return co_await recognize(app, request); });
}

}  // namespace corvane::server
