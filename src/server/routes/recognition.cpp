// Listening, level readings and sample recognition: the road from the control page's
// audio to the confirmation engine.
#include <boost/asio/use_awaitable.hpp>

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "net/http_types.hpp"
#include "server/app.hpp"
#include "storage/atomic_file.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"

namespace corvane::server {

namespace {

// Takes in what the control page hears, along two roads. A complete sample is identified in one
// request, and the outcome is noted in the engine state as a failure, a miss or a match before the
// reply is written. A stream of chunks is decoded to samples and fed to the listening pipeline,
// whose status goes back with each reply. Both roads refuse audio while listening is stopped, so
// it has to be switched on first. Level readings travel separately: they are posted into the state
// and read back for the visualizer.
constexpr std::size_t kShortestSample = 44'100;
// A stream chunk: a few seconds at the highest rate a sound card gives.
constexpr std::size_t kChunkLimit = 4 * 192'000 * 2;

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
      // The whole text must be used up, so "12.5 dB" is refused and not read as 12.5. strtod also
      // accepts "nan" and "inf" and turns 1e999 into infinity; the finite check keeps those out of
      // the readings.
      if (end != text.c_str() + text.size() || !std::isfinite(number)) return std::nullopt;
      return number;
    }
    default:
      return std::nullopt;
  }
}

// Marked noreturn because number_or_refuse goes on to dereference the number straight after
// calling it.
[[noreturn]] void bad_number() { throw HttpError(400, "Visualizer bands must be numbers"); }

Response visualizer_answer(const core::AppState& state) {
  const core::LiveReadings& readings = state.readings();
  // A reading goes stale after one second: stored at 10.0, it is active at 10.9 and no longer at
  // 11.0. Stopping listening makes it inactive at once, whatever its age.
  bool active = state.listening() && state.now() - readings.visualizer_updated_at < 1.0;
  json::array bands;
  // An inactive answer still has the full number of bands, all zero, so the page can draw it like
  // any other.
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
  // A missing `bands` is treated as an empty list, while null or another type gives no list at
  // all. Both fail the check below with the same message as a list of the wrong length.
  const json::array* bands = bands_value.is_null() && !body.contains("bands") ? &empty : bands_value.if_array();
  if (bands == nullptr || bands->size() != core::VISUALIZER_BANDS) {
    throw HttpError(400, "Visualizer requires twelve bands");
  }
  core::LevelReading result;
  for (const auto& band : *bands) result.bands.push_back(number_or_refuse(band));
  if (body.contains("level")) result.level = number_or_refuse(body.at("level"));
  // Three cases are kept apart: an absent bpm leaves the field as it was built, null or empty text
  // hands over an explicit empty value, and anything else must be a readable number or the request
  // fails.
  if (auto it = body.find("bpm"); it != body.end()) {
    const auto& bpm = it->value();
    bool forget = bpm.is_null() || (bpm.is_string() && bpm.get_string().empty());
    result.bpm = forget ? std::optional<double>() : std::optional<double>(number_or_refuse(bpm));
  }
  if (auto it = body.find("key"); it != body.end()) {
    // A falsy key becomes empty text, so that null or false is not stored as a word.
    result.key = util::truthy(it->value()) ? util::as_text(it->value()) : std::string();
  }
  return result;
}

// `minimal`: the live view stands in for the whole snapshot (the request preferred it).
Response recognize_answer(int status, json::object fields, const core::AppState* state, bool minimal = false) {
  // The snapshot is already text, so it is joined on without being parsed again: {"matched":false}
  // loses its closing brace and becomes {"matched":false,"state":{...}}. `fields` must hold at
  // least one member, or the added comma would make the JSON invalid. A null `state` sends the
  // fields alone.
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
    // Mode 0600 keeps the recording readable by its owner alone. The path does not vary by
    // request, so a later sample takes the place of an earlier one.
    storage::replace_file(path, audio, 0600);
  } catch (const std::exception& e) {
    // A failed write is logged and goes no further, so a wrong debug path does not cost the
    // request its recognition.
    util::app_log().error("Could not write the temporary recognition sample", e);
  }
}

asio::awaitable<Response> recognize(Application& app, Request& request) {
  auto& state = app.state();
  if (!state.listening()) {
    // This refusal carries the snapshot, unlike those for short samples, timeouts and failures, so
    // the page can see that listening is off.
    co_return recognize_answer(409, json::object{{"matched", false}, {"message", "Listening is stopped"}}, &state, request.prefers_minimal());
  }
  // A declared length over the limit is refused before any of the body is read. A request that
  // declares none goes on to body().
  if (request.content_length && *request.content_length > kBodyLimit) {
    throw HttpError(413, too_large_message(kBodyLimit, request.content_length));
  }
  std::string audio = co_await request.body();
  // The minimum is in bytes of the posted body, not in audio samples or seconds.
  if (audio.size() < kShortestSample) {
    co_return recognize_answer(400, json::object{{"matched", false}, {"message", "Audio sample was too short"}}, nullptr);
  }
  // Has to come before identify_sample, which takes the audio by move and leaves nothing reliable
  // here to copy.
  keep_debug_copy(audio);

  listening::SampleOutcome identified = co_await app.listening().identify_sample(std::move(audio));
  using Kind = listening::SampleOutcome::Kind;
  if (identified.kind == Kind::timed_out) {
    // A timeout is noted as a failure and not as a miss: a miss stands for a finished lookup that
    // found no track.
    state.note_recognition_failure(core::AppState::RecognitionFailure::timed_out);
    co_return recognize_answer(
        504, json::object{{"matched", false}, {"message", "Recognition timed out — trying again"}}, nullptr);
  }
  if (identified.kind == Kind::failed) {
    state.note_recognition_failure(core::AppState::RecognitionFailure::error);
    co_return recognize_answer(502, json::object{{"matched", false}, {"message", identified.message}}, nullptr);
  }
  std::optional<core::Record> track = std::move(identified.track);
  // An empty record counts as no track, so note_match is given only records with something in
  // them.
  if (!track || track->empty()) {
    state.note_miss();
    co_return recognize_answer(200, json::object{{"matched", false}}, &state, request.prefers_minimal());
  }
  // The track is moved into the engine, so the log line and the reply use the record that comes
  // back. `changed` is also the engine's decision, not something worked out here.
  core::MatchOutcome outcome = state.note_match(std::move(*track));
  const core::Record& record = outcome.record;
  util::app_log().info("Match: " + core::record_text(record, "artist") + " — " + core::record_text(record, "title"));
  co_return recognize_answer(200, json::object{{"matched", true}, {"changed", outcome.changed}, {"track", record}}, &state,
                             request.prefers_minimal());
}

// One chunk of the page's audio stream: `?at=<first frame>&rate=<frames a second>`, the body
// mono 16-bit little-endian PCM. Answers with what the listening pipeline is doing.
asio::awaitable<Response> listen_audio(Application& app, Request& request) {
  auto& state = app.state();
  if (!state.listening()) {
    // A chunk that arrives after listening was stopped also closes the stream in the pipeline,
    // before the page is told with a 409.
    app.listening().end_stream();
    throw HttpError(409, "Listening is stopped");
  }
  if (request.content_length && *request.content_length > kChunkLimit) {
    throw HttpError(413, too_large_message(kChunkLimit, request.content_length));
  }
  // Reads a query value as an unsigned whole number within the given bounds. from_chars takes no
  // leading space or plus sign and stops at the first other character, so "48000.5" leaves text
  // over and is refused; a number too large for 64 bits sets the error code.
  auto whole = [&](std::string_view name, std::uint64_t least, std::uint64_t most) {
    std::string text = request.query_value(name);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < least || value > most) {
      throw HttpError(400, "Audio chunks need `at` and `rate` as whole numbers (rate 8000 to 192000)");
    }
    return value;
  };
  // Up to 2^53 a double, and so a JavaScript number, holds every whole number exactly. Both
  // parameters are checked before the body is read.
  std::uint64_t at = whole("at", 0, std::uint64_t{1} << 53);
  // The upper bound of 192000 is what makes the narrowing to int lossless.
  auto rate = static_cast<int>(whole("rate", 8000, 192000));
  std::string body = co_await request.body();
  // The decoding loop below takes two bytes for each sample, so an odd byte at the end would be
  // dropped without a word.
  if (body.size() % 2 != 0) throw HttpError(400, "Audio chunks are 16-bit samples: an even number of bytes");
  std::vector<std::int16_t> pcm(body.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // The bytes go through unsigned char because plain char may be signed, and a negative low byte
    // would overwrite the high one. Bytes 0x34 and 0x12 give 0x1234, or 4660; 0xFF twice gives
    // 65535, which as a signed sample is -1.
    auto low = static_cast<unsigned char>(body[2 * i]), high = static_cast<unsigned char>(body[2 * i + 1]);
    pcm[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  }
  // Fed before the report is made, so the status in the reply is read after this chunk was handed
  // over.
  app.listening().feed(pcm, rate, at);
  Response response = json_response(json::object{{"listening", listening_report(app)}});
  response.headers.emplace_back("Cache-Control", "no-store");
  co_return response;
}

}  // namespace

// Shared by the stream reply, the listening status route and the diagnostics report, so a member
// changed here changes in all three.
json::object listening_report(Application& app) {
  listening::PipelineStatus status = app.listening().status();
  double now = app.state().now();
  // The age of the last answer is null until there is one, then rounded to whole seconds: at
  // 100.0, an answer from 87.6 is 12 seconds old. The null next try and the empty message stand
  // unless the pipeline is backing off.
  json::object report{
      {"last_answer", status.last_answer},
      {"last_answer_seconds_ago", status.last_answer.empty() ? json::value(nullptr)
                                                               : json::value(std::round(now - status.last_answer_at))},
      {"local_lookups", status.local_lookups},
      {"learned_tracks", status.learned_tracks},
      {"service_requests", status.service_requests},
      {"service_used_last_hour", status.service_used_last_hour},
      {"service_budget_per_hour", status.service_budget_per_hour},
      {"service_budget_per_minute", status.service_budget_per_minute},
      {"waiting_for_service", status.waiting_for_service},
      {"refusals", status.refusals},
      {"failures", status.failures},
      {"next_service_try_seconds", nullptr},
      {"message", ""},
      {"witness", status.witness},
  };
  if (status.backing_off_for) {
    // Rounded up so that the page never announces a try too early: 2.1 seconds left show as 3.
    report["next_service_try_seconds"] = std::ceil(*status.backing_off_for);
    // Tells two reasons for waiting apart: with a refusal on record its own message is used,
    // otherwise the service counts as not answering. The cast to long below keeps decimals out of
    // that text.
    auto refused = app.listening().pipeline().refused_for();
    report["message"] = refused ? listening::limiting_message(*refused)
                                : "The recognition service is not answering — next try in " +
                                      std::to_string(static_cast<long>(std::ceil(*status.backing_off_for))) + " s";
  }
  return report;
}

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
    // Judged by truthiness, so the page need not send a strict boolean.
    app.state().set_listening(util::truthy(util::member(body, "listening")));
    co_return state_response(app);
  });
  router.add("POST", "/api/listen/audio",
             [&app](Request& request) -> asio::awaitable<Response> { co_return co_await listen_audio(app, request); });
  router.add("GET", "/api/listen", [&app](Request&) -> asio::awaitable<Response> {
    Response response = json_response(json::object{{"listening", listening_report(app)}});
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
  });
  router.add("POST", "/api/recognize",
             [&app](Request& request) -> asio::awaitable<Response> { co_return co_await recognize(app, request); });
}

}  // namespace corvane::server
