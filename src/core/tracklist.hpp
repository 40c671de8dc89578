// Tracklists for publishing a recorded set: YouTube chapters, a numbered list, a CUE sheet
// and Mixcloud's sections, with every time counted from the start of the recording. Pure
// text work on history entries: no I/O, no clock.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/refusal.hpp"

namespace corvane::core {

namespace json = boost::json;

enum class TracklistFormat { youtube, numbered, cue, mixcloud };

// "youtube", "tracklist", "cue" or "mixcloud".
std::optional<TracklistFormat> tracklist_format(std::string_view name);

// YouTube shows chapters only when there are at least three, each at least 10 s long.
inline constexpr std::int64_t MIN_CHAPTER_SECONDS = 10;
inline constexpr std::size_t MIN_CHAPTERS = 3;
// Track numbers in a CUE sheet run from 01 to 99.
inline constexpr std::size_t CUE_TRACK_LIMIT = 99;
// The latest the first track may start into a recording.
inline constexpr std::int64_t MAX_FIRST_TRACK_SECONDS = 24 * 3600;

// Microseconds since the Unix epoch, in UTC.
using UtcMicros = std::int64_t;

// When the recording began: at a moment the DJ names, or else `first_track_after` seconds
// before the first track started (0: the recording starts with the first track).
struct RecordingStart {
  std::optional<UtcMicros> at;
  std::int64_t first_track_after = 0;
};

struct TracklistRequest {
  TracklistFormat format = TracklistFormat::youtube;
  RecordingStart start;
  std::string title;       // the set's name: the CUE sheet's TITLE
  std::string audio_file;  // the recording's file name: the CUE sheet's FILE
};

struct Tracklist {
  std::string text;
  // What was left out, moved or dropped on the way, in words for the DJ.
  std::vector<std::string> notes;
};

// The entries (history entries, oldest first) as a tracklist. A track starts at its
// `started_at`, or at `identified_at` when it has none; entries with neither are left out.
// Times are never closed up, so a pause between two tracks stays in the timeline.
// Refuses (invalid) a tracklist that cannot be made: no tracks, too few chapters.
Tracklist make_tracklist(const std::vector<const json::object*>& entries, const TracklistRequest& request);

// ISO 8601 date and time with seconds optional, fractions optional and a required zone
// ("Z" or ±HH:MM), as written in the data file or sent by a browser. Nothing when invalid.
std::optional<UtcMicros> parse_utc_time(std::string_view text);

// A position in the recording as whole seconds: a JSON number (fraction dropped) or text
// holding "S", "M:SS" or "H:MM:SS". Nothing when invalid or negative.
std::optional<std::int64_t> parse_position(const json::value& value);

// 0:00, 12:05, 1:02:03: minutes and seconds, with hours only from one hour on.
std::string chapter_time(std::int64_t seconds);

// How far into the recording a CUE sheet places a track: a day is past any set, and far
// from where frame counts could overflow. Tracks later than this are left out with a note.
inline constexpr std::int64_t CUE_LONGEST_MICROS = std::int64_t{24} * 3600 * 1'000'000;

// The CUE sheet's MM:SS:FF with 75 frames a second; minutes are not cut at 99. Times are
// held within 0 and CUE_LONGEST_MICROS.
std::string cue_time(std::int64_t micros);

// The text inside a CUE sheet's double quotes. The format has no escape character, so a
// double quote becomes a single quote, and line breaks and control characters blanks.
std::string cue_quoted(std::string_view text);

}  // namespace corvane::core
