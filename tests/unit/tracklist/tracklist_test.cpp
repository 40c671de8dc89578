// Tracklists for a recorded set: each form against a golden file, YouTube's 10-second and
// three-chapter rules, the hour boundary, the recording's start, CUE quoting, and the
// parsing of the DJ's times.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/tracklist.hpp"
#include "support/test_files.hpp"
#include "util/time_util.hpp"

namespace corvane::testing {
namespace {

namespace json = boost::json;
using core::TracklistFormat;

// 2026-12-15 21:00:00 UTC, the fixture's evening.
const core::UtcMicros kEvening = [] {
  using namespace std::chrono;
  // sys_days counts from 1970-01-01 UTC, so this is microseconds since that epoch. The tests add
  // offsets to it in the same unit.
  return duration_cast<microseconds>((sys_days{year{2026} / 12 / 15} + hours{21}).time_since_epoch()).count();
}();

// Gives the text form in which history entries hold a moment. The offset may be fractional or
// negative; anything finer than a microsecond is cut by the cast.
std::string iso(double seconds_after_evening) {
  using namespace std::chrono;
  auto micros = kEvening + static_cast<std::int64_t>(seconds_after_evening * 1e6);
  // The tick of system_clock differs between standard libraries, so the microseconds are cast to
  // it explicitly. Where the tick is coarser than what is passed in, the conversion would not
  // compile without the cast.
  return util::iso_utc(util::SystemTime(duration_cast<system_clock::duration>(microseconds(micros))));
}

// A history entry of a track that started `seconds` after 21:00.
json::object track_at(double seconds, const std::string& name) {
  // identified_at lies 25 s after started_at on purpose: a listed time shows which of the two was
  // used. A track at 300 s is 5:00 by its start and 5:25 by its identification.
  return json::object{{"artist", "Artist " + name}, {"title", name}, {"source", "automatic"},
                      {"identified_at", iso(seconds + 25)}, {"started_at", iso(seconds)}};
}

// Names follow the order of `starts`: the first track is A, the second B, and so on for the first
// 26. The letters in an expected list therefore tell which starts were kept and which were left
// out.
std::vector<json::object> tracks_at(const std::vector<double>& starts) {
  std::vector<json::object> out;
  for (std::size_t i = 0; i < starts.size(); ++i) out.push_back(track_at(starts[i], std::string(1, static_cast<char>('A' + i))));
  return out;
}

// The pointers refer to the elements of `entries`, in the same order. They hold only while that
// vector lives and does not grow.
std::vector<const json::object*> pointers(const std::vector<json::object>& entries) {
  std::vector<const json::object*> out;
  for (const auto& entry : entries) out.push_back(&entry);
  return out;
}

// Both texts contain double quotes, so the golden files also cover how a form writes them. A
// default `start` puts the first track at 0:00.
core::TracklistRequest request(TracklistFormat format, core::RecordingStart start = {}) {
  return core::TracklistRequest{format, start, "Friday \"Late\" Show", "Friday \"Late\".mp3"};
}

// Some tests pass a temporary vector and read the result in later statements. The returned
// Tracklist must therefore own its text and notes and not point into the entries.
core::Tracklist make(const std::vector<json::object>& entries, const core::TracklistRequest& req) {
  return core::make_tracklist(pointers(entries), req);
}

std::vector<json::object> small_set() {
  std::vector<json::object> entries;
  json::value stored = json::parse(test_data("tracklist/small-set.json"));
  // Each object is copied, because `stored` is gone when the function returns.
  for (const auto& entry : stored.as_array()) entries.push_back(entry.as_object());
  return entries;
}

TEST(Tracklist, EachFormOfASmallSetMatchesItsGoldenFile) {
  struct Case {
    TracklistFormat format;
    const char* golden;
  };
  const Case cases[] = {
      {TracklistFormat::youtube, "tracklist/small-set.youtube.txt"},
      {TracklistFormat::numbered, "tracklist/small-set.tracklist.txt"},
      {TracklistFormat::cue, "tracklist/small-set.cue"},
      {TracklistFormat::mixcloud, "tracklist/small-set.mixcloud.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto made = make(small_set(), request(c.format));
    // The whole text is compared, so a changed space, dash or final line break fails here too.
    EXPECT_EQ(made.text, test_data(c.golden));
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // reached with an empty vector.
    EXPECT_TRUE(made.notes.empty()) << made.notes.front();
  }
}

TEST(Tracklist, YouTubeKeepsChaptersAtLeastTenSecondsApart) {
  struct Case {
    const char* name;
    std::vector<double> starts;
    std::string chapters;
    std::size_t notes;
  };
  // Starts are first cut to whole seconds, then a chapter goes when the next one starts less than
  // 10 s after it. With 60 and 69.9 the distance is 69 - 60 = 9, so B goes. In the run 50, 53, 57,
  // 120 the distances are 3, 4 and 63, so B and C go and D stays. The last chapter has no next one
  // and is kept. When the first goes, its successor moves to 0:00, and that move is a second note
  // beside the one for the dropped track.
  const std::vector<Case> cases = {
      {"exactly 10 s apart stay", {0, 10, 20}, "0:00 Artist A – A\n0:10 Artist B – B\n0:20 Artist C – C\n", 0},
      {"a track heard for 5 s is dropped", {0, 100, 105, 200},
       "0:00 Artist A – A\n1:45 Artist C – C\n3:20 Artist D – D\n", 1},
      {"9.9 s counts as 9", {0, 60, 69.9, 120}, "0:00 Artist A – A\n1:09 Artist C – C\n2:00 Artist D – D\n", 1},
      {"a short first chapter gives 0:00 to the next", {0, 5, 100, 200},
       "0:00 Artist B – B\n1:40 Artist C – C\n3:20 Artist D – D\n", 2},
      {"a run of short chapters leaves its last", {0, 50, 53, 57, 120},
       "0:00 Artist A – A\n0:57 Artist D – D\n2:00 Artist E – E\n", 2},
      {"the last chapter stands however short", {0, 60, 125, 128},
       "0:00 Artist A – A\n1:00 Artist B – B\n2:08 Artist D – D\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make(tracks_at(c.starts), request(TracklistFormat::youtube));
    EXPECT_EQ(made.text, c.chapters);
    EXPECT_EQ(made.notes.size(), c.notes);
  }
  auto dropped = make(tracks_at({0, 100, 105, 200}), request(TracklistFormat::youtube));
  // The note gives the dropped track's own time, 100 s as 1:40, and the distance to the next
  // start, 105 - 100 = 5 s.
  EXPECT_EQ(dropped.notes.at(0),
            "\u201cArtist B \u2013 B\u201d at 1:40 left out of the chapters: the next one starts 5 s later, and "
            "YouTube needs chapters at least 10 s long.");
  // The other forms list every track at its own time.
  EXPECT_EQ(make(tracks_at({0, 100, 105, 200}), request(TracklistFormat::numbered)).text,
            "1. 0:00 Artist A – A\n2. 1:40 Artist B – B\n3. 1:45 Artist C – C\n4. 3:20 Artist D – D\n");
}

TEST(Tracklist, YouTubeNeedsThreeChaptersAndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<double> starts;
    const char* refusal;
  };
  // The number in the refusal is counted after short chapters are dropped. Starts 0, 5 and 300 are
  // three tracks, but A lasts only 5 s, so the text says 2.
  const Case cases[] = {
      {"two tracks", {0, 300}, "YouTube shows chapters only when there are at least 3, each at least 10 s long: these tracks give 2"},
      {"three tracks, one too short", {0, 5, 300},
       "YouTube shows chapters only when there are at least 3, each at least 10 s long: these tracks give 2"},
      {"one track", {0}, "YouTube shows chapters only when there are at least 3, each at least 10 s long: these tracks give 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The result is not needed: returning at all is the failure. An exception of another type
      // passes the handler below and GoogleTest reports it as a failed test.
      make(tracks_at(c.starts), request(TracklistFormat::youtube));
      ADD_FAILURE() << "no refusal";
    } catch (const core::Refusal& refusal) {
      EXPECT_STREQ(refusal.what(), c.refusal);
      EXPECT_EQ(refusal.kind, core::RefusalKind::invalid);
    }
    // Lists without chapters have no such rule.
    EXPECT_EQ(make(tracks_at(c.starts), request(TracklistFormat::numbered)).notes.size(), 0u);
  }
  // An empty history is refused for a CUE sheet as well, so this refusal does not come from the
  // chapter rule.
  EXPECT_THROW(make({}, request(TracklistFormat::cue)), core::Refusal);
}

TEST(Tracklist, TimesPastAnHourGainHours) {
  struct Case {
    std::int64_t seconds;
    const char* chapter;
    const char* cue;
  };
  // chapter_time adds an hour field from 3600 s on, while a CUE time has only minutes, seconds and
  // frames, so its minutes run past 59. 3661 s is 1:01:01 as a chapter and 61:01:00 in a CUE
  // sheet.
  const Case cases[] = {
      {0, "0:00", "00:00:00"},       {59, "0:59", "00:59:00"},         {600, "10:00", "10:00:00"},
      {3599, "59:59", "59:59:00"},   {3600, "1:00:00", "60:00:00"},    {3661, "1:01:01", "61:01:00"},
      {36000, "10:00:00", "600:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(core::chapter_time(c.seconds), c.chapter);
    EXPECT_EQ(core::cue_time(c.seconds * 1'000'000), c.cue);
  }
  // A CUE second has 75 frames. 0.013333 s × 75 is 0.999975, which is cut to frame 0; 0.986667 s ×
  // 75 is 74.000025, which gives frame 74, the highest there is.
  EXPECT_EQ(core::cue_time(1'013'333), "00:01:00");  // frames are cut, not rounded
  EXPECT_EQ(core::cue_time(1'986'667), "00:01:74");

  auto made = make(tracks_at({0, 1800, 3599.5, 3600, 5400}), request(TracklistFormat::youtube));
  EXPECT_EQ(made.text,
            "0:00 Artist A – A\n30:00 Artist B – B\n1:00:00 Artist D – D\n1:30:00 Artist E – E\n");  // C at 59:59 lasted 1 s
}

// A history that runs for days, or a time from a broken clock, never gives a CUE time
// that wrapped around: times are held within a day and later tracks are left out, said so.
TEST(Tracklist, CueTimesStayWithinADay) {
  // The product is 86,400,000,000, too large for a 32-bit int, so the multiplication starts from a
  // 64-bit value.
  const std::int64_t day = std::int64_t{24} * 3600 * 1'000'000;
  struct Case {
    std::int64_t micros;
    const char* cue;
  };
  // The upper limit is 24 × 60 = 1440 minutes, and the day itself is still allowed. Negative
  // values give zero. The two extreme values catch arithmetic that overflows before the limit is
  // applied.
  const Case cases[] = {
      {day, "1440:00:00"},
      {day + 1, "1440:00:00"},
      {std::int64_t{1} << 62, "1440:00:00"},
      {-1, "00:00:00"},
      {INT64_MIN, "00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::cue_time(c.micros), c.cue) << c.micros;

  const double hour = 3600;
  // C at 23.9 hours is inside the day. D at 30 hours and E at 40 days are outside it and make up
  // the 2 in the note.
  auto made = make(tracks_at({0, 10 * hour, 23.9 * hour, 30 * hour, 40 * 24 * hour}), request(TracklistFormat::cue));
  // A hyphen would mean a negative time. This works only as long as the titles, artists and file
  // name used here contain no hyphen themselves.
  EXPECT_EQ(made.text.find('-'), std::string::npos) << made.text;
  EXPECT_NE(made.text.find("TITLE \"C\""), std::string::npos) << "the track within the day stays";
  EXPECT_EQ(made.text.find("TITLE \"D\""), std::string::npos) << made.text;
  EXPECT_EQ(made.text.find("TITLE \"E\""), std::string::npos) << made.text;
  ASSERT_EQ(made.notes.size(), 1u);
  EXPECT_EQ(made.notes[0], "2 tracks more than 24 hours into the recording left out: a CUE sheet is for one recording.");
}

TEST(Tracklist, TimesCountFromTheRecordingsStart) {
  struct Case {
    const char* name;
    core::RecordingStart start;
    std::string youtube;
    std::vector<std::string> notes;
  };
  const auto at = [](double seconds) { return kEvening + static_cast<std::int64_t>(seconds * 1e6); };
  // A start is given either as the moment the recording began or as the first track's position in
  // seconds. For a recording begun at 400 s, A ended when B started at 300 and is left out, B was
  // playing and goes to 0:00, C is at 600 - 400 = 200 s and D at 1100 - 400 = 700 s. Begun at
  // exactly 300 s, B starts with it, so there is no note about B. A lead-in of 90 s becomes an
  // Intro chapter; one of 4 s is too short for that, so the first track moves to 0:00.
  const std::vector<Case> cases = {
      {"default: the first track starts the recording", {}, "0:00 Artist A – A\n5:00 Artist B – B\n10:00 Artist C – C\n", {}},
      {"the first track 90 s in", {std::nullopt, 90},
       "0:00 Intro\n1:30 Artist A – A\n6:30 Artist B – B\n11:30 Artist C – C\n",
       {"\u201cIntro\u201d added at 0:00, before the first track: YouTube's first chapter starts at 0:00."}},
      {"the first track 4 s in", {std::nullopt, 4}, "0:00 Artist A – A\n5:04 Artist B – B\n10:04 Artist C – C\n",
       {"\u201cArtist A \u2013 A\u201d moved from 0:04 to 0:00: YouTube's first chapter starts at 0:00."}},
      {"recording started at 20:58:30", {at(-90), 0},
       "0:00 Intro\n1:30 Artist A – A\n6:30 Artist B – B\n11:30 Artist C – C\n",
       {"\u201cIntro\u201d added at 0:00, before the first track: YouTube's first chapter starts at 0:00."}},
      {"recording started during the second track", {at(400), 0}, "0:00 Artist B – B\n3:20 Artist C – C\n11:40 Artist D – D\n",
       {"1 track that ended before the recording started left out.",
        "\u201cArtist B \u2013 B\u201d was already playing when the recording started: listed at 0:00."}},
      {"recording started as the second track began", {at(300), 0}, "0:00 Artist B – B\n5:00 Artist C – C\n13:20 Artist D – D\n",
       {"1 track that ended before the recording started left out."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fourth track only in the cases whose recording starts late, to keep three chapters.
    auto entries = tracks_at({0, 300, 600});
    if (c.start.at && *c.start.at > kEvening) entries.push_back(track_at(1100, "D"));
    auto made = make(entries, request(TracklistFormat::youtube, c.start));
    EXPECT_EQ(made.text, c.youtube);
    EXPECT_EQ(made.notes, c.notes);
  }
  // Mixcloud and the CUE sheet keep the lead-in instead of an intro chapter.
  auto late = request(TracklistFormat::mixcloud, {std::nullopt, 90});
  // `auto` makes an array of its own here, since the parsed value is a temporary that ends with
  // this statement.
  auto sections = json::parse(make(tracks_at({0, 300, 600}), late).text).at("sections").as_array();
  EXPECT_EQ(sections.at(0).at("start_time"), 90);
  EXPECT_EQ(sections.at(2).at("start_time"), 690);
  // The starts are 299.5 s apart, so the second track is at 90 + 299.5 = 389.5 s. That is 6 min 29
  // s and 0.5 × 75 = 37.5 frames, cut to 37.
  auto cue = make(tracks_at({0.5, 300}), request(TracklistFormat::cue, {std::nullopt, 90})).text;
  EXPECT_NE(cue.find("INDEX 01 01:30:00\n"), std::string::npos);
  EXPECT_NE(cue.find("INDEX 01 06:29:37\n"), std::string::npos);  // 389.5 s: frames count from the first start
}

TEST(Tracklist, TimelineUsesStartedAtThenIdentifiedAtAndKeepsGaps) {
  std::vector<json::object> entries = tracks_at({0, 300, 1500});  // an interval from about 10:00 to 25:00
  entries.at(1).erase("started_at");                               // an entry from before start times: 325 s
  entries.push_back(json::object{{"artist", "No"}, {"title", "Time"}, {"source", "manual"}});
  // This entry has a usable time but source "unknown". It is neither listed nor counted: the note
  // below speaks of 1 track, the manual one without a time.
  entries.push_back(json::object{{"artist", "ID"}, {"title", "ID"}, {"source", "unknown"}, {"started_at", iso(1600)}});
  auto made = make(entries, request(TracklistFormat::numbered));
  EXPECT_EQ(made.text, "1. 0:00 Artist A – A\n2. 5:25 Artist B – B\n3. 25:00 Artist C – C\n");
  EXPECT_EQ(made.notes, std::vector<std::string>{"1 track without a time left out."});

  // A restored track keeps its first start: the list follows the timeline.
  auto restored = tracks_at({0, 300, 600});
  // The stored order is now C, B, A, so a list written in entry order would begin with the latest
  // track.
  std::swap(restored.at(0), restored.at(2));
  EXPECT_EQ(make(restored, request(TracklistFormat::numbered)).text,
            "1. 0:00 Artist A – A\n2. 5:00 Artist B – B\n3. 10:00 Artist C – C\n");
}

TEST(Tracklist, CueSheetQuotingAndFileTypes) {
  struct Case {
    const char* raw;
    const char* quoted;
  };
  // Double quotes become single ones, since they mark the ends of a CUE string. A run of spaces,
  // tabs and line breaks becomes one space, and those at either end are removed. Other Unicode
  // text passes unchanged.
  const Case cases[] = {
      {"Plain", "Plain"},
      {"Say \"Hi\"", "Say 'Hi'"},
      {"Line\r\nbreak\tand  tab", "Line break and tab"},
      {"  Ünïcode ☆  ", "Ünïcode ☆"},
      {"\"", "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::cue_quoted(c.raw), c.quoted) << c.raw;

  struct FileCase {
    const char* file;
    const char* line;
  };
  // The extension is matched without regard to case, but the name is written as given. FLAC and
  // names without an extension are listed as WAVE.
  const FileCase files[] = {
      {"set.mp3", "FILE \"set.mp3\" MP3\n"},     {"SET.MP3", "FILE \"SET.MP3\" MP3\n"},
      {"set.aiff", "FILE \"set.aiff\" AIFF\n"},  {"set.aif", "FILE \"set.aif\" AIFF\n"},
      {"set.wav", "FILE \"set.wav\" WAVE\n"},    {"set.flac", "FILE \"set.flac\" WAVE\n"},
      {"no extension", "FILE \"no extension\" WAVE\n"},
  };
  for (const auto& f : files) {
    auto req = request(TracklistFormat::cue);
    req.audio_file = f.file;
    EXPECT_NE(make(tracks_at({0}), req).text.find(f.line), std::string::npos) << f.file;
  }

  // Track numbers stop at 99.
  std::vector<double> starts;
  // The last track starts at 100 × 60 s, well within a day, so only the limit of 99 tracks can
  // leave any out: here the 100th and 101st.
  for (int i = 0; i < 101; ++i) starts.push_back(i * 60.0);
  auto made = make(tracks_at(starts), request(TracklistFormat::cue));
  EXPECT_NE(made.text.find("TRACK 99 AUDIO"), std::string::npos);
  EXPECT_EQ(made.text.find("TRACK 100"), std::string::npos);
  EXPECT_EQ(made.notes, std::vector<std::string>{"A CUE sheet holds at most 99 tracks: 2 tracks after the 99th left out."});
}

TEST(Tracklist, ParsesTheDjsTimes) {
  struct TimeCase {
    const char* text;
    std::optional<double> seconds_after_evening;
  };
  // An offset is subtracted to reach UTC: 22:30 at +01:00 is 21:30, 1800 s after the evening's
  // start. Seconds may be absent, a space may stand for the T, and z may be lower case. Digits
  // after the sixth decimal are cut, so .123456789 becomes 123456 µs.
  const TimeCase times[] = {
      {"2026-12-15T21:00:00.000000+00:00", 0},
      {"2026-12-15T21:00:05.250000+00:00", 5.25},
      {"2026-12-15T21:00:05.25Z", 5.25},
      {"2026-12-15T22:30:00+01:00", 1800},
      {"2026-12-15T20:30-00:30", 0},
      {"2026-12-15 21:00:01.123456789z", 1.123456},
      {"2026-12-16T00:00:00Z", 3 * 3600},
      {"2026-12-15T21:00:00", std::nullopt},  // no zone: whose clock?
      {"2026-13-15T21:00:00Z", std::nullopt},
      {"2026-02-30T21:00:00Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T21:00:00Zjunk", std::nullopt},
      {"2026-12-15T21:00:00+5:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& t : times) {
    auto parsed = core::parse_utc_time(t.text);
    // An ASSERT, because the check below reads both optionals once `parsed` has a value.
    ASSERT_EQ(parsed.has_value(), t.seconds_after_evening.has_value()) << t.text;
    if (parsed) {
      // Adding 0.5 rounds the expected value. A product such as 1.123456 × 1e6 can land just under
      // the whole number, and the cast alone would then give one microsecond too few.
      EXPECT_EQ(*parsed - kEvening, static_cast<std::int64_t>(*t.seconds_after_evening * 1e6 + 0.5)) << t.text;
    }
  }

  struct PositionCase {
    json::value value;
    std::optional<std::int64_t> seconds;
  };
  // A JSON number is cut to whole seconds, but text must be digits or colon-separated fields, so
  // 12.7 passes and "1.5" does not. Fields after the first need two digits below 60. The leading
  // field may exceed 59: "75:00" is 75 × 60 = 4500 s.
  const std::vector<PositionCase> positions = {
      {90, 90},           {12.7, 12},       {"90", 90},           {" 2:05 ", 125},   {"1:30", 90},
      {"1:02:03", 3723},  {"0:00", 0},      {"75:00", 4500},      {-1, std::nullopt}, {"-5", std::nullopt},
      {"1:60", std::nullopt}, {"1:2", std::nullopt}, {"1:02:03:04", std::nullopt}, {"a", std::nullopt},
      {"", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}, {"1.5", std::nullopt},
  };
  for (const auto& p : positions) EXPECT_EQ(core::parse_position(p.value), p.seconds) << json::serialize(p.value);

  EXPECT_EQ(core::tracklist_format("youtube"), TracklistFormat::youtube);
  EXPECT_EQ(core::tracklist_format("tracklist"), TracklistFormat::numbered);
  EXPECT_EQ(core::tracklist_format("cue"), TracklistFormat::cue);
  EXPECT_EQ(core::tracklist_format("mixcloud"), TracklistFormat::mixcloud);
  // Format names are matched with their exact case.
  EXPECT_EQ(core::tracklist_format("YouTube"), std::nullopt);
}

}  // namespace
}  // namespace corvane::testing
