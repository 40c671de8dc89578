// Tracklists for publishing a recorded set. The steps: place each track on the timeline,
// count from the recording's start, then write the chosen form.
#include "core/tracklist.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "util/json_util.hpp"

namespace corvane::core {

namespace {

// Turns history entries into dated tracks, shifts them onto the recording's own timeline and
// writes that in one of four text forms. The stages pass a single vector of Placed along:
// make_tracklist fills it sorted by start, rebases it in place, then hands it to the writer for
// the requested form. Whatever a stage drops or moves is added to a shared list of notes, while a
// tracklist that cannot be made is thrown as a Refusal. Times stay in microseconds until a writer
// divides by kMicros, which cuts 12.9 s to 12.
constexpr std::int64_t kMicros = 1'000'000;
constexpr std::string_view kDash = " \u2013 ";  // en dash, as tracklists write it

// One track on the timeline.
struct Placed {
  std::string artist;
  std::string title;
  std::string label;
  std::optional<std::int64_t> year;
  // Holds two meanings in turn: microseconds since the epoch after place_tracks, then microseconds
  // into the recording, never negative, once count_from_recording_start has run.
  UtcMicros at = 0;
};

// ---- parsing ----

// Reads digits from `text` at `pos`: exactly `count` of them, or 1 to `count` when not `exact`.
std::optional<std::int64_t> digits(std::string_view text, std::size_t& pos, std::size_t count, bool exact = true) {
  std::int64_t value = 0;
  std::size_t start = pos;
  // Stops after `count` digits even when more follow, so "123" read with a count of 2 gives 12 and
  // leaves the "3" for the caller's next check to reject. The cap also keeps `value` far from
  // overflow, as callers ask for nine digits at most.
  while (pos < text.size() && pos - start < count && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  std::size_t read = pos - start;
  // `pos` stays moved past the digits on failure, so a caller has to give up rather than try
  // another reading from there.
  if (read == 0 || (exact && read != count)) return std::nullopt;
  return value;
}

// Moves `pos` only on a match, which is what lets callers chain alternatives with || at the same
// position.
bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Zone offset in seconds east of UTC: "Z" or ±HH:MM.
std::optional<std::int64_t> zone_offset(std::string_view text, std::size_t& pos) {
  if (take(text, pos, 'Z') || take(text, pos, 'z')) return 0;
  int sign = take(text, pos, '+') ? 1 : take(text, pos, '-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  auto hours = digits(text, pos, 2);
  if (!hours || !take(text, pos, ':')) return std::nullopt;
  auto minutes = digits(text, pos, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // East is positive: "+02:30" gives 9000 and "-01:00" gives -3600. parse_utc_time subtracts this
  // to get from local time to UTC.
  return sign * (*hours * 3600 + *minutes * 60);
}

// ---- text ----

// Blanks for line breaks and control characters, runs of blanks as one, none at the ends.
std::string one_line(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    // The comparison needs the unsigned value: where char is signed, the bytes of UTF-8 letters
    // beyond ASCII would be negative and count as blanks.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      // A blank is only remembered here and written before the next visible character. Leading
      // ones are dropped because `out` is still empty, trailing ones because no character follows.
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string field_text(const json::object& entry, std::string_view key) {
  const json::value& value = util::member(entry, key);
  // A value that is not text, such as null or a number, reads as empty, so callers need to test
  // for emptiness only.
  return value.is_string() ? one_line(value.get_string()) : std::string();
}

std::string or_id(std::string text) { return text.empty() ? std::string("ID") : text; }

// YouTube refuses descriptions holding angle brackets.
std::string youtube_text(std::string text) {
  // Swaps the brackets for the single angle quotation marks U+2039 and U+203A, so a title keeps
  // its look instead of losing characters.
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\u2039";
    } else if (c == '>') {
      out += "\u203a";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string quoted_name(const Placed& track) { return "\u201c" + track.artist + std::string(kDash) + track.title + "\u201d"; }

std::string tracks_word(std::size_t count) { return count == 1 ? "1 track" : std::to_string(count) + " tracks"; }

// ---- the timeline ----

std::optional<UtcMicros> entry_start(const json::object& entry) {
  // The order is the preference. A `started_at` that is not text or does not parse also falls
  // through to `identified_at`, not just an absent one.
  for (std::string_view key : {"started_at", "identified_at"}) {
    const json::value& value = util::member(entry, key);
    if (!value.is_string()) continue;
    if (auto at = parse_utc_time(value.get_string())) return at;
  }
  return std::nullopt;
}

std::optional<std::int64_t> release_year(const json::object& entry) {
  auto year = util::whole_number(util::member(entry, "discogs_year"));
  // Zero and negative years count as no year, which keeps them out of the numbered list's
  // brackets.
  if (year && *year > 0) return year;
  return std::nullopt;
}

std::vector<Placed> place_tracks(const std::vector<const json::object*>& entries, std::vector<std::string>& notes) {
  std::vector<Placed> placed;
  std::size_t untimed = 0;
  for (const json::object* entry : entries) {
    // The "waiting" placeholder never stands for a track that played.
    if (field_text(*entry, "source") == "unknown") continue;
    // Comes after the placeholder test, so a placeholder without a time is not counted in the note
    // about untimed tracks.
    auto at = entry_start(*entry);
    if (!at) {
      ++untimed;
      continue;
    }
    placed.push_back(Placed{or_id(field_text(*entry, "artist")), or_id(field_text(*entry, "title")),
                            field_text(*entry, "discogs_label"), release_year(*entry), *at});
  }
  if (untimed > 0) notes.push_back(tracks_word(untimed) + " without a time left out.");
  // A restored track keeps its first start, so stored order is not always time order.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.at < b.at; });
  return placed;
}

// Counts every time from the recording's start. Of the tracks that started before it,
// only the last was still playing then: it starts at 0 and the others are left out.
void count_from_recording_start(std::vector<Placed>& placed, const RecordingStart& start,
                                std::vector<std::string>& notes) {
  // Needs a non-empty, sorted vector, since front() has to be the earliest track. With a first
  // track at second 1000 and first_track_after 30, the origin is second 970 and that track is
  // listed at 0:30.
  UtcMicros origin = start.at ? *start.at : placed.front().at - start.first_track_after * kMicros;
  // Ends as the index of the last track started at or before the origin, which is also the number
  // of tracks before it to drop. Starts of -300, -60 and +120 s around the origin give 1: the
  // first track goes and the second becomes the opening one. It stays 0 when no track started that
  // early.
  std::size_t playing = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (placed[i].at <= origin) playing = i;
  }
  if (playing > 0) {
    notes.push_back(tracks_word(playing) + " that ended before the recording started left out.");
    placed.erase(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(playing));
  }
  // Strictly earlier: a track that starts exactly at the origin is at 0:00 anyway and needs no
  // note.
  if (placed.front().at < origin) {
    notes.push_back(quoted_name(placed.front()) + " was already playing when the recording started: listed at 0:00.");
  }
  // After the erase only the front track can lie before the origin, so the clamp to 0 changes no
  // other track.
  for (auto& track : placed) track.at = std::max<UtcMicros>(0, track.at - origin);
}

// ---- the forms ----

struct Chapter {
  std::int64_t second;
  std::string title;
};

// Drops every chapter shorter than YouTube's minimum: the next one starts less than
// 10 s after it. What is left is then at least 10 s apart, and the first starts at 0:00.
std::vector<Chapter> spaced_chapters(const std::vector<Chapter>& chapters, std::vector<std::string>& notes) {
  std::vector<Chapter> kept;
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const Chapter& chapter = chapters[i];
    // Measures against the next chapter in the full list, even if that one is dropped in its turn.
    // Starts of 0, 4, 8 and 60 s lose the first two and keep 8 and 60. The last chapter has no
    // successor and is always kept, since its length is unknown here.
    if (i + 1 < chapters.size() && chapters[i + 1].second - chapter.second < MIN_CHAPTER_SECONDS) {
      notes.push_back("\u201c" + chapter.title + "\u201d at " + chapter_time(chapter.second) +
                      " left out of the chapters: the next one starts " +
                      std::to_string(chapters[i + 1].second - chapter.second) +
                      " s later, and YouTube needs chapters at least 10 s long.");
      continue;
    }
    kept.push_back(chapter);
  }
  if (!kept.empty() && kept.front().second > 0) {
    // Has to be written before `second` is reset, because the note quotes the old time. In the
    // example above, the chapter at 0:08 moves to 0:00.
    notes.push_back("\u201c" + kept.front().title + "\u201d moved from " + chapter_time(kept.front().second) +
                    " to 0:00: YouTube's first chapter starts at 0:00.");
    kept.front().second = 0;
  }
  return kept;
}

std::string youtube_chapters(const std::vector<Placed>& placed, std::vector<std::string>& notes) {
  std::vector<Chapter> chapters;
  for (const auto& track : placed) {
    chapters.push_back(Chapter{track.at / kMicros, youtube_text(track.artist + std::string(kDash) + track.title)});
  }
  // YouTube's first chapter starts at 0:00: a long lead-in gets a chapter of its own.
  if (chapters.front().second >= MIN_CHAPTER_SECONDS) {
    // At 10 s or more the added chapter is long enough to survive spaced_chapters, and it counts
    // towards the minimum of three. A first track at 1 to 9 s gets no such chapter and is moved to
    // 0:00 there instead.
    chapters.insert(chapters.begin(), Chapter{0, "Intro"});
    notes.push_back("\u201cIntro\u201d added at 0:00, before the first track: YouTube's first chapter starts at 0:00.");
  }
  std::vector<Chapter> kept = spaced_chapters(chapters, notes);
  // Counted after the spacing, since chapters dropped there no longer help. The throw leaves
  // make_tracklist without a result, so the notes gathered so far are lost and the message has to
  // explain itself.
  if (kept.size() < MIN_CHAPTERS) {
    throw Refusal(RefusalKind::invalid,
                  "YouTube shows chapters only when there are at least 3, each at least 10 s long: these tracks give " +
                      std::to_string(kept.size()));
  }
  std::string text;
  for (const auto& chapter : kept) text += chapter_time(chapter.second) + " " + chapter.title + "\n";
  return text;
}

std::string numbered_list(const std::vector<Placed>& placed) {
  std::string text;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Placed& track = placed[i];
    text += std::to_string(i + 1) + ". " + chapter_time(track.at / kMicros) + " " + track.artist + std::string(kDash) +
            track.title;
    // Label and year share one pair of brackets: "[Label, 1999]" with both, "[1999]" or "[Label]"
    // with one, and no brackets with neither.
    std::string release = track.label;
    if (track.year) release += (release.empty() ? "" : ", ") + std::to_string(*track.year);
    if (!release.empty()) text += " [" + release + "]";
    text += "\n";
  }
  return text;
}

// The FILE line's type: MP3 and AIFF by name, WAVE for everything else, as players expect.
std::string_view cue_file_type(std::string_view name) {
  // Only the part after the last dot counts, in either case: "set.final.MP3" is MP3. A name
  // without a dot leaves the extension empty and ends as WAVE.
  auto dot = name.rfind('.');
  std::string extension;
  if (dot != std::string_view::npos) {
    for (char c : name.substr(dot + 1)) extension.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (extension == "mp3") return "MP3";
  if (extension == "aif" || extension == "aiff") return "AIFF";
  return "WAVE";
}

std::string cue_sheet(const std::vector<Placed>& placed, const TracklistRequest& request, std::vector<std::string>& notes) {
  std::string text;
  // Tested after cleaning, so a title made only of blanks or control characters leaves out the
  // TITLE line instead of writing an empty one.
  if (!one_line(request.title).empty()) text += "TITLE \"" + cue_quoted(request.title) + "\"\n";
  text += "FILE \"" + cue_quoted(request.audio_file) + "\" " + std::string(cue_file_type(request.audio_file)) + "\n";
  // The tracks are sorted by time, so those within reach form a prefix and the loop below can
  // simply write the first `count`.
  std::size_t in_reach = static_cast<std::size_t>(std::count_if(
      placed.begin(), placed.end(), [](const Placed& track) { return track.at <= CUE_LONGEST_MICROS; }));
  std::size_t count = std::min(in_reach, CUE_TRACK_LIMIT);
  // The two notes never count a track twice. With 105 tracks, 2 of them past 24 hours, in_reach is
  // 103 and count is 99: this note reports 4 and the next one 2.
  if (in_reach > count) {
    notes.push_back("A CUE sheet holds at most 99 tracks: " + tracks_word(in_reach - count) + " after the 99th left out.");
  }
  if (placed.size() > in_reach) {
    notes.push_back(tracks_word(placed.size() - in_reach) +
                    " more than 24 hours into the recording left out: a CUE sheet is for one recording.");
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Padded to two digits by hand; the limit of 99 keeps it from growing to three.
    std::string number = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    text += "  TRACK " + number + " AUDIO\n";
    text += "    TITLE \"" + cue_quoted(placed[i].title) + "\"\n";
    text += "    PERFORMER \"" + cue_quoted(placed[i].artist) + "\"\n";
    text += "    INDEX 01 " + cue_time(placed[i].at) + "\n";
  }
  return text;
}

// Mixcloud's tracklist sections: artist, song and start time in whole seconds.
std::string mixcloud_sections(const std::vector<Placed>& placed) {
  json::array sections;
  for (const auto& track : placed) {
    sections.push_back(json::object{{"artist", track.artist}, {"song", track.title}, {"start_time", track.at / kMicros}});
  }
  return util::pretty_json(json::object{{"sections", std::move(sections)}}) + "\n";
}

}  // namespace

// Matches the exact lower-case spelling. The numbered form goes by the name "tracklist" here,
// unlike its enumerator.
std::optional<TracklistFormat> tracklist_format(std::string_view name) {
  if (name == "youtube") return TracklistFormat::youtube;
  if (name == "tracklist") return TracklistFormat::numbered;
  if (name == "cue") return TracklistFormat::cue;
  if (name == "mixcloud") return TracklistFormat::mixcloud;
  return std::nullopt;
}

Tracklist make_tracklist(const std::vector<const json::object*>& entries, const TracklistRequest& request) {
  Tracklist out;
  std::vector<Placed> placed = place_tracks(entries, out.notes);
  // Must come before the next step: count_from_recording_start and youtube_chapters both call
  // front(), which is undefined on an empty vector.
  if (placed.empty()) throw Refusal(RefusalKind::invalid, "There are no tracks to export");
  count_from_recording_start(placed, request.start, out.notes);
  switch (request.format) {
    case TracklistFormat::youtube: out.text = youtube_chapters(placed, out.notes); break;
    case TracklistFormat::numbered: out.text = numbered_list(placed); break;
    case TracklistFormat::cue: out.text = cue_sheet(placed, request, out.notes); break;
    case TracklistFormat::mixcloud: out.text = mixcloud_sections(placed); break;
  }
  return out;
}

std::optional<UtcMicros> parse_utc_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y || !take(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !take(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  if (!d || !(take(text, pos, 'T') || take(text, pos, 't') || take(text, pos, ' '))) return std::nullopt;
  auto h = digits(text, pos, 2);
  if (!h || !take(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi) return std::nullopt;
  std::int64_t s = 0;
  std::int64_t fraction = 0;
  if (take(text, pos, ':')) {
    auto sec = digits(text, pos, 2);
    if (!sec) return std::nullopt;
    s = *sec;
    if (take(text, pos, '.')) {
      std::size_t start = pos;
      auto frac = digits(text, pos, 9, false);
      if (!frac) return std::nullopt;
      fraction = *frac;
      // Scales to microseconds by the number of digits read, not by the value, so leading zeros
      // count: "05" is 5 over two digits and becomes 50000. Nine digits such as "123456789" are
      // cut to 123456. A tenth digit stays unread and makes the zone check fail.
      for (std::size_t n = pos - start; n < 6; ++n) fraction *= 10;
      for (std::size_t n = pos - start; n > 6; --n) fraction /= 10;
    }
  }
  auto zone = zone_offset(text, pos);
  if (!zone || pos != text.size()) return std::nullopt;
  year_month_day date{year{static_cast<int>(*y)}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // date.ok() turns down days the calendar lacks, such as 30 February. Hour 24 and a leap second
  // written as 60 are refused too.
  if (!date.ok() || *h > 23 || *mi > 59 || s > 59) return std::nullopt;
  std::int64_t days = sys_days(date).time_since_epoch().count();
  // The zone is subtracted because it counts east of UTC: 02:00 at +02:00 on 1970-01-01 is 7200 -
  // 7200 = 0, the epoch itself.
  std::int64_t seconds = days * 86400 + *h * 3600 + *mi * 60 + s - *zone;
  return seconds * kMicros + fraction;
}

std::optional<std::int64_t> parse_position(const json::value& value) {
  if (value.is_number()) {
    auto seconds = util::whole_number(value);
    if (!seconds || *seconds < 0) return std::nullopt;
    return seconds;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = util::trim(value.get_string());
  std::size_t pos = 0;
  // Up to nine digits before the first colon keeps every sum below overflow.
  auto total = digits(text, pos, 9, false);
  // Each colon turns what was read so far into the next larger unit: "1:02:03" goes 1, 62, 3723.
  // Only the parts after a colon are held to 59, so "90" and "75:30" are valid. A third colon is
  // left unread and refused below.
  for (int parts = 1; total && parts < 3 && take(text, pos, ':'); ++parts) {
    auto next = digits(text, pos, 2);
    if (!next || *next > 59) return std::nullopt;
    total = *total * 60 + *next;
  }
  if (!total || pos != text.size()) return std::nullopt;
  return total;
}

std::string chapter_time(std::int64_t seconds) {
  char buffer[32];
  // 3599 gives "59:59" and 3600 gives "1:00:00"; minutes are padded to two digits only when hours
  // stand before them.
  if (seconds >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return buffer;
}

std::string cue_time(std::int64_t micros) {
  // Clamped before the multiplication, so times 75 cannot overflow. Part frames are dropped: 1.5 s
  // is 112 frames, written "00:01:37", and the upper limit comes out as "1440:00:00".
  std::int64_t frames = std::clamp<std::int64_t>(micros, 0, CUE_LONGEST_MICROS) * 75 / kMicros;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(frames / (75 * 60)),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
  return buffer;
}

std::string cue_quoted(std::string_view text) {
  std::string out = one_line(text);
  std::replace(out.begin(), out.end(), '"', '\'');
  return out;
}

}  // namespace corvane::core
