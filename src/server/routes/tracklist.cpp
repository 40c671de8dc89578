// Tracklists of the history and of each saved set, for publishing with the recording: a
// preview as JSON, and the same text as a download. The forms and the timing rules live
// in core/tracklist; this file reads the request and answers.
#include <algorithm>

#include "core/tracklist.hpp"
#include "server/app.hpp"
#include "server/csv.hpp"
#include "server/routes/request_fields.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

constexpr std::size_t kFileNameLimit = 200;

struct FormatFile {
  core::TracklistFormat format;
  std::string_view suffix;  // after the set's file stem
  std::string_view content_type;
};

constexpr FormatFile kFormatFiles[] = {
    {core::TracklistFormat::youtube, "-youtube-chapters.txt", "text/plain; charset=utf-8"},
    {core::TracklistFormat::numbered, "-tracklist.txt", "text/plain; charset=utf-8"},
    {core::TracklistFormat::cue, ".cue", "application/x-cue; charset=utf-8"},
    {core::TracklistFormat::mixcloud, "-mixcloud.json", "application/json; charset=utf-8"},
};

const FormatFile& format_file(core::TracklistFormat format) {
  return *std::find_if(std::begin(kFormatFiles), std::end(kFormatFiles),
                       [format](const FormatFile& file) { return file.format == format; });
}

// The tracks to list, the title for the CUE sheet and the stem of the download's name.
struct TrackSource {
  std::vector<const json::object*> entries;
  std::string title;
  std::string file_stem;
};

TrackSource history_source(const core::AppState& state) {
  return TrackSource{state.history_entries(), "Current set", "corvane-live-current-set"};
}

// The saved set named by the path; the engine refuses a bad id or a set that is gone.
TrackSource saved_set_source(const core::AppState& state, const Request& request) {
  const json::object& set = state.saved_set(id_param(request, "set_id"));
  std::string name = util::as_text(util::member(set, "name"));
  return TrackSource{core::set_tracks(set), name, saved_set_file_stem(name)};
}

// The recording's file name as the DJ gave it, without any folder part.
std::string audio_file_name(const json::object& body, const TrackSource& source) {
  std::string name = util::text_field(body, "file_name");
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = util::trim(name.substr(slash + 1));
  if (core::cue_quoted(name).empty()) return source.file_stem + ".mp3";
  return util::first_code_points(name, kFileNameLimit);
}

core::RecordingStart recording_start(const json::object& body) {
  core::RecordingStart start;
  std::string started = util::text_field(body, "recording_started_at");
  const json::value& position = util::member(body, "first_track_at");
  bool position_given = !position.is_null() && !(position.is_string() && util::trim(position.get_string()).empty());
  if (!started.empty() && position_given) {
    throw core::Refusal(core::RefusalKind::invalid,
                        "Give either when the recording started or where the first track starts in it, not both");
  }
  if (!started.empty()) {
    start.at = core::parse_utc_time(started);
    if (!start.at) throw core::Refusal(core::RefusalKind::invalid, "Enter when the recording started as a date and time");
  }
  if (position_given) {
    auto seconds = core::parse_position(position);
    if (!seconds || *seconds > core::MAX_FIRST_TRACK_SECONDS) {
      throw core::Refusal(core::RefusalKind::invalid,
                          "Enter where the first track starts in the recording as seconds, m:ss or h:mm:ss, up to 24 hours");
    }
    start.first_track_after = *seconds;
  }
  return start;
}

struct Made {
  core::Tracklist tracklist;
  const FormatFile& file;
  std::string file_name;
};

Made make(const json::object& body, const TrackSource& source) {
  auto format = core::tracklist_format(util::text_field(body, "format"));
  if (!format) {
    throw core::Refusal(core::RefusalKind::invalid, "Choose a tracklist format: youtube, tracklist, cue or mixcloud");
  }
  core::TracklistRequest request{*format, recording_start(body), source.title, audio_file_name(body, source)};
  const FormatFile& file = format_file(*format);
  return Made{core::make_tracklist(source.entries, request), file, source.file_stem + std::string(file.suffix)};
}

Response preview(const Made& made) {
  json::array notes(made.tracklist.notes.begin(), made.tracklist.notes.end());
  return json_response(json::object{{"text", made.tracklist.text}, {"notes", std::move(notes)}, {"file_name", made.file_name}});
}

// The same text as an attachment; the file name holds only safe characters.
Response download(const Made& made) {
  Response response{200, std::string(made.file.content_type), made.tracklist.text, {}};
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + made.file_name + "\"");
  return response;
}

template <typename Source, typename Answer>
Handler tracklist_handler(Application& app, Source source_of, Answer answer) {
  return [&app, source_of, answer](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    // Taken after the wait for the body: the entries are borrowed from the state.
    TrackSource source = source_of(app.state(), request);
    co_return answer(make(body, source));
  };
}

}  // namespace

void add_tracklist_routes(Application& app, Router& router) {
  auto history = [](const core::AppState& state, const Request&) { return history_source(state); };
  router.add("POST", "/api/history/tracklist", tracklist_handler(app, history, preview));
  router.add("POST", "/api/history/tracklist/download", tracklist_handler(app, history, download));
  router.add("POST", "/api/sets/{set_id}/tracklist", tracklist_handler(app, saved_set_source, preview));
  router.add("POST", "/api/sets/{set_id}/tracklist/download", tracklist_handler(app, saved_set_source, download));
}

}  // namespace corvane::server
