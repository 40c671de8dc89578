// Reading the data file: limits, skipped entries, id numbering, faults and what stays
// loaded; writing it back with every key in order.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/app_state.hpp"
#include "support/app_state_access.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_store.hpp"
#include "util/log.hpp"

namespace core = corvane::core;
namespace util = corvane::util;
using corvane::testing::FakeClock;
using corvane::testing::MemoryStore;
namespace json = boost::json;

namespace {

// Checks what AppState takes from the data file's text and what it writes back. A test puts text
// into a MemoryStore, builds an AppState over it and looks at the lists, counters, settings and
// log; a round trip then saves, builds a second AppState from the written text and compares the
// two. The store holds one text at a time, so loading a new one replaces what was saved before.
// The log is shared by the whole process and has to be cleared before a stretch that must stay
// silent. FileTextMaker adds random documents to the hand-written ones.
json::object entry(const std::string& artist, const std::string& title, std::optional<int> id = {},
                   const std::string& source = "automatic") {
  json::object e{{"artist", artist}, {"title", title}, {"source", source}};
  if (id) e["id"] = *id;
  return e;
}

// Two overloads, so that one generic lambda can compare ids in JSON arrays as well as in the list
// of saved sets, whose items are reached through a pointer-like handle. to_number throws if the id
// is not a number that fits.
std::int64_t id_of(const json::value& item) { return item.at("id").to_number<std::int64_t>(); }
std::int64_t id_of(const core::SavedSet& set) { return set->at("id").to_number<std::int64_t>(); }

// Clock and store are fixture members, while the states are locals of the test body, so a state is
// gone before the store it points to.
class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::set_stderr_logging(false);
    util::memory_logs().clear();
  }
  // The text has to be in the store before the AppState is built, because the constructor does the
  // reading. Calling this again in one test replaces whatever an earlier state saved.
  std::unique_ptr<core::AppState> load(const json::value& document) {
    store.data = json::serialize(document);
    return std::make_unique<core::AppState>(clock, &store);
  }
  std::unique_ptr<core::AppState> load_text(std::string text) {
    store.data = std::move(text);
    return std::make_unique<core::AppState>(clock, &store);
  }
  std::vector<std::string> logs() const { return util::memory_logs().entries(); }
  // Gives an empty text when nothing was logged, so a search for an expected message fails as a
  // normal expectation and back() is not called on an empty list.
  std::string last_log() const { return logs().empty() ? std::string() : logs().back(); }

  FakeClock clock;
  MemoryStore store;
};

}  // namespace

TEST_F(DataFileTest, NoFileKeepsDefaultsSilently) {
  // The store's data is still nullopt here, which stands for a file that does not exist, as
  // opposed to one that is empty or damaged.
  core::AppState state(clock, &store);
  EXPECT_TRUE(state.history().empty());
  EXPECT_EQ(state.next_history_id(), 1);
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(store.saves, 0) << "the file appears with the first change only";
}

TEST_F(DataFileTest, HistoryKeepsLast200WithTheirIds) {
  json::array history;
  for (int i = 1; i <= 250; ++i) history.emplace_back(entry("A", "T" + std::to_string(i), i));
  auto state = load(json::object{{"history", history}});
  // Of the ids 1 to 250 the oldest 50 go, which leaves 51 to 250. The ids are not renumbered, and
  // the counter goes on from the highest, 250 + 1.
  ASSERT_EQ(state->history().size(), 200u);
  EXPECT_EQ(state->history().front().at("id"), 51);
  EXPECT_EQ(state->history().back().at("id"), 250);
  EXPECT_EQ(state->next_history_id(), 251);
  EXPECT_EQ(state->previous_track()->at("title"), "T250");
}

TEST_F(DataFileTest, MissingIdsContinueAboveTheHighestSoFar) {
  // Traced in order: 7 is kept, the missing id becomes 8, the stored 3 is kept although it is
  // lower, and the next missing id is 9, not 4. Ids are therefore not sorted by position in the
  // list.
  auto state = load(json::object{{"history", json::array{entry("A", "1", 7), entry("A", "2"), entry("A", "3", 3),
                                                         entry("A", "4")}}});
  std::vector<std::int64_t> ids;
  for (const auto& e : state->history()) ids.push_back(e.at("id").as_int64());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 8, 3, 9}));
  EXPECT_EQ(state->next_history_id(), 10);
}

TEST_F(DataFileTest, SkipsUnplayableEntriesAndKeepsTheSavedPlaceholder) {
  json::array history{
      entry("ID", "ID", 1, "automatic"),  // a bare placeholder is never kept
      entry("A", "Song", 2),
      entry("ID", "ID", 3, "unidentified"),
      json::object{{"artist", ""}, {"title", "x"}},
      json::object{{"artist", " "}, {"title", " "}, {"id", 4}, {"extra", json::array{1}}},
      json::value(5),
  };
  // Ids 2, 3 and 4 survive. The ID/ID pair is kept when its source is "unidentified" and dropped
  // when it is "automatic"; an empty artist drops the entry, and so does a list item that is not
  // an object. None of these is a read fault, so the entries after them are still read.
  auto state = load(json::object{{"history", history}});
  ASSERT_EQ(state->history().size(), 3u);
  EXPECT_EQ(state->history()[0].at("id"), 2);
  EXPECT_EQ(state->history()[1].at("source"), "unidentified");
  EXPECT_EQ(state->history()[2].at("extra"), json::array{1}) << "unknown fields are kept";
  EXPECT_EQ(state->previous_track()->at("id"), 4) << "white space is content, so ' '/' ' is a track";
}

TEST_F(DataFileTest, PreviousTrackSkipsThePlaceholder) {
  // The placeholder is the newest entry and stays in the history, but the previous track is looked
  // up past it and falls on the entry before.
  auto state = load(json::object{{"history", json::array{entry("A", "Song", 1), entry("ID", "ID", 2, "unidentified")}}});
  EXPECT_EQ(state->previous_track()->at("title"), "Song");
}

TEST_F(DataFileTest, CountersCoverHistoryAndSavedSetTracks) {
  json::object doc{
      {"next_history_id", 5},
      {"next_set_id", "3"},
      {"next_preset_id", 2.9},
      {"history", json::array{entry("A", "1", 2)}},
      {"saved_sets", json::array{json::object{{"name", " Friday "}, {"tracks", json::array{entry("B", "2", 40), entry("B", "3")}}},
                                 json::object{{"name", "Other"}, {"id", 9}, {"tracks", "not a list"}},
                                 json::object{{"name", "   "}, {"id", 50}}}},
  };
  auto state = load(doc);
  // The stored counter 5 and the history's id 2 are both overtaken by the saved set's track 40:
  // its neighbour without an id gets 41, which leaves 42 as the next.
  EXPECT_EQ(state->next_history_id(), 42);
  ASSERT_EQ(state->saved_sets().size(), 2u);
  EXPECT_EQ(state->saved_sets()[0]->at("name"), "Friday");
  EXPECT_EQ(state->saved_sets()[0]->at("id"), 1);
  EXPECT_EQ(state->saved_sets()[0]->at("tracks").as_array()[1].as_object().at("id"), 41);
  EXPECT_EQ(state->saved_sets()[1]->at("tracks"), json::array());
  // "Friday" has no id and gets 1, "Other" brings 9, so the next is 10. The set with a blank name
  // is dropped and its id 50 does not count, or this would be 51.
  EXPECT_EQ(state->next_set_id(), 10);
  // The stored 2.9 loses its fraction and does not count as a fault.
  EXPECT_EQ(state->next_preset_id(), 2);
}

TEST_F(DataFileTest, TimingSettingsOnlyAsIntegersInRange) {
  struct Case {
    const char* stored;
    std::int64_t delay;
    std::int64_t minimum;
  };
  // The rows sit on both sides of the bounds: a delay of 120 is taken and 121 is not, a minimum of
  // 300 is taken and 301 is not. A refused value falls back to its own default, 10 or 20, without
  // touching the other field, as the second row shows.
  const Case cases[] = {
      {R"({"switch_delay_seconds":121,"minimum_display_seconds":301})", 10, 20},
      {R"({"switch_delay_seconds":-1,"minimum_display_seconds":300})", 10, 300},
      {R"({"switch_delay_seconds":10.5,"minimum_display_seconds":"30"})", 10, 20},
      {R"({"switch_delay_seconds":0,"minimum_display_seconds":0})", 0, 0},
      {R"({"switch_delay_seconds":120})", 120, 20},
  };
  for (const auto& c : cases) {
    auto state = load(json::object{{"settings", json::parse(c.stored)}});
    EXPECT_EQ(state->settings().switch_delay_seconds, c.delay) << c.stored;
    EXPECT_EQ(state->settings().minimum_display_seconds, c.minimum) << c.stored;
  }
}

TEST_F(DataFileTest, DisplayFieldsCheckedOneByOne) {
  struct Case {
    const char* accent;
    const char* expected;
  };
  // An accent must be a # with exactly six hex digits. Case is kept as stored, and anything else
  // gives the default colour.
  const Case cases[] = {
      {"#ABCDEF", "#ABCDEF"}, {"#abcd", "#53d5fd"}, {"abcdef", "#53d5fd"}, {"#abcdeg", "#53d5fd"}, {"#0a0B0c", "#0a0B0c"},
  };
  for (const auto& c : cases) {
    auto state = load(json::object{{"display", json::object{{"accent", c.accent}}}});
    EXPECT_EQ(state->display().at("accent"), c.expected) << c.accent;
  }
  auto state = load(json::parse(R"({"display":{"layout":"text","equalizer":"yes","interval_visual":"vinyl",
      "theme":"club_neon","show_dj_data":true,"cdj_glow":"#111111","unknown":1}})"));
  // The text "yes" turns into true, the missing accent is filled with its default and the unknown
  // key is gone. Object comparison in Boost.JSON ignores the order of keys.
  EXPECT_EQ(state->display(), json::parse(R"({"layout":"text","accent":"#53d5fd","equalizer":true,
      "interval_visual":"vinyl","cdj_glow":"#111111","theme":"club_neon","show_dj_data":true})"));
  // The stored theme and the one shown differ on purpose in this check: public_display answers
  // "standard" while display keeps "club_neon", and saving must write the kept one or the choice
  // would be lost.
  EXPECT_EQ(state->public_display().at("theme"), "standard");
  state->save_history();
  EXPECT_EQ(json::parse(*store.data).at("display").at("theme"), "club_neon") << "stored theme is written back";
}

TEST_F(DataFileTest, PresetsCutToTwentyAndSixtyCharacters) {
  json::array presets;
  for (int i = 1; i <= 25; ++i) {
    presets.emplace_back(json::object{{"id", i}, {"name", std::string(70, 'n')}, {"display", json::object{{"layout", "x"}}}});
  }
  auto state = load(json::object{{"display_presets", presets}});
  ASSERT_EQ(state->display_presets().size(), 20u);
  const auto& first = state->display_presets().front().as_object();
  // Of 25 presets the last 20 stay, so the first one left has id 6; the counter still follows the
  // highest id, 25.
  EXPECT_EQ(first.at("id"), 6);
  EXPECT_EQ(first.at("name").as_string().size(), 60u);
  EXPECT_EQ(first.at("display").at("layout"), "x") << "stored keys are laid over unchecked";
  // The preset's display had no accent: it is completed from the defaults, with the stored keys
  // put on top.
  EXPECT_EQ(first.at("display").at("accent"), "#53d5fd");
  EXPECT_EQ(state->next_preset_id(), 26);
}

TEST_F(DataFileTest, VinylEntriesNeedArtistTitleAndReleaseId) {
  auto state = load(json::parse(R"({"vinyl_library":[
      {"artist":"A","title":"T","discogs_release_id":"12","note":1},
      {"artist":"A","title":"T","discogs_release_id":"abc"},
      {"artist":"A","title":"","discogs_release_id":1},
      {"artist":"A","title":"T"}]})"));
  ASSERT_EQ(state->vinyl_library().size(), 1u);
  // The id was stored as the text "12" and is held as a number. The other three entries fail on a
  // text that is no number, an empty title and a missing id.
  EXPECT_EQ(state->vinyl_library()[0].at("discogs_release_id"), 12);
  EXPECT_EQ(state->vinyl_library()[0].at("note"), 1);
}

TEST_F(DataFileTest, ReadFaultsKeepWhatEarlierStepsTook) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t history;
    std::size_t sets;
    bool vinyl_defaults;
  };
  // The expected counts show the order of reading: history, saved sets, vinyl library, display. In
  // "bad set id" the two sets before the faulty one stay, but the vinyl library and display after
  // it are never reached. In "layout list" the vinyl library was already taken when the display
  // failed, which makes it the one row with false.
  const Case cases[] = {
      {"not json", "{", 0, 0, true},
      {"not utf-8", "{\"history\":[{\"artist\":\"\xff\",\"title\":\"x\"}]}", 0, 0, true},
      {"top level", "[]", 0, 0, true},
      {"history object", R"({"history":{}})", 0, 0, true},
      {"history id null", R"({"history":[{"artist":"A","title":"T","id":null}]})", 0, 0, true},
      {"artist number", R"({"history":[{"artist":5,"title":"T"}]})", 0, 0, true},
      {"bad set id", R"({"history":[{"artist":"A","title":"T","id":1}],
          "saved_sets":[{"name":"a","id":1},{"name":"b","id":2},{"name":"c","id":"x"}],
          "vinyl_library":[{"artist":"A","title":"T","discogs_release_id":1}],
          "display":{"layout":"text"}})", 1, 2, true},
      {"tracks null", R"({"saved_sets":[{"name":"a","tracks":null}]})", 0, 0, true},
      {"layout list", R"({"vinyl_library":[{"artist":"A","title":"T","discogs_release_id":1}],"display":{"layout":[]}})",
       0, 0, false},
      {"counter text", R"({"history":[{"artist":"A","title":"T","id":1}],"next_history_id":"x"})", 1, 0, true},
  };
  for (const auto& c : cases) {
    // Without this, a case that logged nothing would pass on the warning left by the case before
    // it.
    util::memory_logs().clear();
    auto state = load_text(c.text);
    EXPECT_EQ(state->history().size(), c.history) << c.name;
    EXPECT_EQ(state->saved_sets().size(), c.sets) << c.name;
    EXPECT_EQ(state->vinyl_library().empty(), c.vinyl_defaults) << c.name;
    EXPECT_EQ(state->display().at("layout"), "sleeve") << c.name;
    EXPECT_NE(last_log().find("WARNING Could not load saved track history: "), std::string::npos) << c.name;
    EXPECT_EQ(*store.data, c.text) << "reading never changes the file";
  }
  load(json::object{{"history", json::object{}}});
  EXPECT_NE(last_log().find("Could not load saved track history: History must be a list"), std::string::npos);
}

TEST_F(DataFileTest, WritesAllTwelveKeysInOrder) {
  auto state = load(json::object{{"history", json::array{entry("A", "Straße", 1)}}, {"ignored", 1}});
  state->save_history();
  ASSERT_EQ(store.saves, 1);
  // rfind with position 0 can match at the very start only, so this is a prefix check. The counter
  // is 2 because the one entry has id 1.
  EXPECT_EQ(store.data->rfind("{\n  \"version\": 5,\n  \"next_history_id\": 2,", 0), 0u) << *store.data;
  EXPECT_NE(store.data->find("\"title\": \"Straße\""), std::string::npos) << "UTF-8 written as is";
  auto written = json::parse(*store.data).as_object();
  std::vector<std::string> keys;
  // A parsed Boost.JSON object keeps its keys in the order of the text, so this list shows the
  // order in the file. The unknown top-level key "ignored" is not carried over.
  for (const auto& e : written) keys.emplace_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "next_history_id", "next_set_id", "history", "saved_sets",
                                            "vinyl_library", "onboarding_complete", "display", "settings", "branding",
                                            "next_preset_id", "display_presets"}));
}

TEST_F(DataFileTest, FailedSaveIsLoggedAndKeptInMemory) {
  core::AppState state(clock, &store);
  store.fail_writes = true;
  // Set directly, without an operation, so that the save_history calls written out here are the
  // ones under test.
  core::AppStateTestAccess::onboarding_complete(state) = true;
  state.save_history();
  EXPECT_NE(last_log().find("WARNING Could not save track history: disk full"), std::string::npos);
  EXPECT_TRUE(state.onboarding_complete());
  store.fail_writes = false;
  // Nothing changed since the failed attempt; the whole state is written from memory, so the flag
  // reaches the file now.
  state.save_history();
  EXPECT_EQ(json::parse(*store.data).at("onboarding_complete"), true);
}

namespace {

// Random JSON text of the data file's shape, with the values a hostile or damaged file can
// hold: deep nesting, numbers beyond double range, huge integers, odd texts.
class FileTextMaker {
 public:
  // A fixed seed gives the same documents on each run with the same standard library, so a failure
  // can be repeated.
  explicit FileTextMaker(unsigned seed) : random_(seed) {}

  std::string document() {
    std::string out = "{";
    const char* sections[] = {"history", "saved_sets", "vinyl_library", "display", "display_presets",
                              "settings", "branding", "next_history_id", "next_set_id", "next_preset_id"};
    bool first = true;
    for (const char* section : sections) {
      // Each section is left out one time in three, so files with missing sections come up as
      // well.
      if (pick(3) == 0) continue;
      if (!first) out += ",";
      first = false;
      out += std::string("\"") + section + "\":";
      // The counters draw from number() alone, though one of its texts is a quoted "12". Other
      // sections may get a value of any kind, such as a number where a list belongs.
      out += std::string_view(section).starts_with("next_") ? number() : value(0);
    }
    return out + "}";
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps round to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::string number() {
    // Kept as JSON source, not as C++ numbers, because several do not fit a double or a 64-bit
    // integer and have to reach the parser as written.
    const char* numbers[] = {"1", "7", "-3", "2.5", "1e400", "-1e400", "9007199254740993", "18446744073709551615",
                             "9223372036854775807", "-0", "1e-400", "123456789012345678901234567890", "\"12\""};
    return numbers[pick(std::size(numbers))];
  }

  std::string text() {
    const char* texts[] = {"\"A\"", "\"T (x\"", "\"ID\"", "\"\"", "\" \"", "\"Stra\\u00dfe\"", "\"#53d5fd\"",
                           "\"text\"", "\"unidentified\"", "\"((((((\"", "\"\\u0000\""};
    return texts[pick(std::size(texts))];
  }

  std::string key() {
    // With so few keys, one object can draw the same key twice, and keys that belong to different
    // sections get mixed.
    const char* keys[] = {"artist", "title", "id", "source", "tracks", "name", "discogs_release_id",
                          "discogs_year", "display", "layout", "artwork", "x"};
    return std::string("\"") + keys[pick(std::size(keys))] + "\"";
  }

  // Deep runs are likely enough that the reader's depth limit is reached now and then.
  std::string value(int depth) {
    // Kinds 0 to 3 are plain values, 4 and 5 lists, the rest objects. Beyond depth 60 only plain
    // values can be drawn, which bounds the recursion.
    std::size_t kind = pick(depth > 60 ? 4 : 7);
    switch (kind) {
      case 0: return number();
      case 1: return text();
      case 2: return pick(2) ? "null" : "true";
      case 3: return "false";
      case 4: case 5: {
        std::string out = "[";
        // n is drawn once, in the loop's first part, and gives 0 to 3 items; drawing it in the
        // condition would change the length on every pass.
        for (std::size_t i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (std::size_t i = 0, n = pick(5); i < n; ++i) out += (i ? "," : "") + key() + ":" + value(depth + 1);
        return out + "}";
      }
    }
  }

  std::mt19937 random_;
};

// Nested `levels` deep: [[[...]]] with a 1 inside.
std::string nested_list(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

}  // namespace

// Whatever the reader takes in, the file written from it is read at the next start without
// a fault and gives the same state (the same file again).
TEST_F(DataFileTest, WhatIsReadIsWrittenSoThatItReadsBackTheSame) {
  std::vector<std::string> texts = {
      R"({"history":[{"artist":"a","title":"b","discogs_year":1e400}]})",
      R"({"history":[{"artist":"a","title":"b","x":-1e400,"y":[1e400,{"z":1e999}]}]})",
      R"({"history":[{"artist":"a","title":"b","x":)" + nested_list(40) + "}]}",
      R"({"saved_sets":[{"name":"s","tracks":[{"artist":"a","title":"b","x":)" + nested_list(40) + R"(}],"y":)" +
          nested_list(50) + "}]}",
      R"({"display_presets":[{"name":"p","display":{"layout":)" + nested_list(55) + "}}]}",
      R"({"vinyl_library":[{"artist":"a","title":"b","discogs_release_id":1,"discogs_year":)" + nested_list(45) +
          "}]}",
  };
  FileTextMaker maker(17);
  for (int i = 0; i < 400; ++i) texts.push_back(maker.document());
  for (const auto& text : texts) {
    // This first reading may well log a fault, as many of the texts are damaged. What is compared
    // starts with the file written from whatever was taken in.
    auto first = load_text(text);
    first->save_history();
    // Has to be a copy: load_text and the second save both replace the store's text.
    std::string written = *store.data;
    util::memory_logs().clear();
    auto second = load_text(written);
    EXPECT_TRUE(logs().empty()) << "from: " << text << "\nwritten: " << written << "\n" << last_log();
    second->save_history();
    EXPECT_EQ(*store.data, written) << "from: " << text;
  }
}

// A history entry nested as deep as the reader allows moves two levels down when its set
// is saved: the file must still read.
TEST_F(DataFileTest, SavingASetKeepsTheFileReadable) {
  // The 60 lists sit below the document, the history list and the entry, 63 levels in all. In a
  // saved set they sit below document, list of sets, set, list of tracks and track, which makes
  // 65.
  auto state = load_text(R"({"history":[{"artist":"a","title":"b","x":)" + nested_list(60) + "}]}");
  state->save_set("deep");
  util::memory_logs().clear();
  // save_set has written the file by itself; no save_history call is needed before reading it
  // back.
  auto reloaded = load_text(*store.data);
  EXPECT_TRUE(logs().empty()) << last_log();
  ASSERT_EQ(reloaded->saved_sets().size(), 1u);
  EXPECT_EQ(reloaded->saved_sets()[0]->at("tracks").as_array().size(), 1u);
}

// Ids and counters beyond 2^53 would overflow on the next id or lose digits in other JSON
// readers: the file is taken as damaged there.
TEST_F(DataFileTest, IdsAndCountersAbove2To53AreReadFaults) {
  const std::string cases[] = {
      R"({"history":[{"artist":"A","title":"T","id":9223372036854775807}]})",
      R"({"history":[{"artist":"A","title":"T","id":9007199254740993}]})",
      R"({"history":[{"artist":"A","title":"T","id":9007199254740992}]})",  // its next id would be a fault
      R"({"history":[{"artist":"A","title":"T","id":-9007199254740993}]})",
      R"({"next_history_id":9223372036854775807})",
      R"({"next_history_id":9007199254740993})",
      R"({"saved_sets":[{"name":"s","id":"9007199254740993"}]})",
      R"({"next_set_id":1e18})",
      R"({"display_presets":[{"name":"p","id":9007199254740993}]})",
      R"({"next_preset_id":9007199254740993})",
  };
  for (const auto& text : cases) {
    util::memory_logs().clear();
    auto state = load_text(text);
    // The fault is looked for by the start of its message, since the cases fail in different
    // sections. The counters must stay within 2^53 even after a fault.
    EXPECT_NE(last_log().find("Could not load saved track history: "), std::string::npos) << text;
    EXPECT_LE(state->next_history_id(), std::int64_t{1} << 53) << text;
    EXPECT_LE(state->next_set_id(), std::int64_t{1} << 53) << text;
    EXPECT_LE(state->next_preset_id(), std::int64_t{1} << 53) << text;
  }
  util::memory_logs().clear();
  // 2^53 - 1 is the largest id taken. The counter after it is 2^53, which is valid as a counter
  // but not as an id, as the third case above shows.
  auto edge = load_text(R"({"history":[{"artist":"A","title":"T","id":9007199254740991}]})");
  EXPECT_TRUE(logs().empty()) << last_log();
  EXPECT_EQ(edge->next_history_id(), 9007199254740992);
  edge->save_history();
  util::memory_logs().clear();
  load_text(*store.data);
  EXPECT_TRUE(logs().empty()) << "the largest id and the counter after it read back: " << last_log();
}

// Counters at their bound, then new entries, sets and entries without ids: every id written
// reads back at the next start, and none repeats within its list.
TEST_F(DataFileTest, CountersAtTheBoundGiveIdsTheNextStartReads) {
  const std::string cases[] = {
      R"({"next_history_id":9007199254740992,"history":[{"artist":"A","title":"T","id":9007199254740991}]})",
      R"({"next_history_id":9007199254740992,"saved_sets":[{"name":"s","tracks":[{"artist":"A","title":"T"},{"artist":"B","title":"U"}]}]})",
      R"({"next_set_id":9007199254740992,"saved_sets":[{"name":"s"},{"name":"t"}]})",
      R"({"next_preset_id":9007199254740992,"display_presets":[{"name":"p"},{"name":"q"}]})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    util::memory_logs().clear();
    auto state = load_text(text);
    ASSERT_TRUE(logs().empty()) << last_log();
    // The operations run on top of a counter that has no room left, so the ids they hand out must
    // still lie below the bound and differ from those already there.
    state->add_to_history(entry("By Hand", "One"));
    state->add_to_history(entry("By Hand", "Two"));
    state->save_set("kept");
    state->add_to_history(entry("By Hand", "Three"));
    util::memory_logs().clear();
    auto reloaded = load_text(*store.data);
    EXPECT_TRUE(logs().empty()) << last_log() << "\nwritten: " << *store.data;
    // A set drops repeats, so its size equals the list's exactly when no id occurs twice.
    auto ids_differ = [](const auto& list) {
      std::set<std::int64_t> ids;
      for (const auto& item : list) ids.insert(id_of(item));
      return ids.size() == list.size();
    };
    EXPECT_TRUE(ids_differ(reloaded->saved_sets()));
    for (const auto& set : reloaded->saved_sets()) EXPECT_TRUE(ids_differ(set->at("tracks").as_array()));
    EXPECT_TRUE(ids_differ(reloaded->display_presets()));
  }
}

// Names are cut to their limit, then trimmed: a cut that ends in a blank would be trimmed at
// the next start and the file would change with every save.
TEST_F(DataFileTest, CutNamesReadBackTheSame) {
  // 61 characters: a cut to 60 leaves 59 letters and the blank, and trimming then leaves the 59
  // letters expected below.
  const std::string preset_name = std::string(59, 'p') + " x";
  auto state = load(json::object{{"display_presets", json::array{json::object{{"name", preset_name}}}}});
  state->add_to_history(entry("A", "T"));
  // 99 letters put the blank at the hundredth character. The same length is used for renaming
  // below, because a set can get its name either way.
  state->save_set(std::string(99, 's') + " x");
  state->add_to_history(entry("A", "T"));
  state->save_set("renamed");
  state->rename_set(state->saved_sets().back()->at("id").as_int64(), std::string(99, 'r') + " y");
  state->save_history();
  std::string written = *store.data;
  EXPECT_EQ(load_text(written)->display_presets().front().at("name").as_string(), std::string(59, 'p'));
  // The reading puts the written text into the store and the save replaces it, so the next line
  // compares the output of two saves.
  load_text(written)->save_history();
  EXPECT_EQ(*store.data, written);
}

// A file written before the text limits, with a 5 MB title, comes back within them.
TEST_F(DataFileTest, LongTextsAreCutOnReading) {
  std::string long_title(5'000'000, '(');
  std::string long_address = "https://img.test/" + std::string(3000, 'a');
  auto state = load(json::object{
      {"history", json::array{json::object{{"artist", std::string(600, 'A')}, {"title", long_title},
                                           {"artwork", long_address}, {"discogs_catno", std::string(501, 'c')}}}}});
  ASSERT_EQ(state->history().size(), 1u);
  const auto& kept = state->history()[0];
  // The texts are plain ASCII, so the sizes in bytes are also counts of characters.
  EXPECT_EQ(kept.at("artist").as_string().size(), core::TEXT_FIELD_LIMIT);
  EXPECT_EQ(kept.at("title").as_string().size(), core::TEXT_FIELD_LIMIT);
  EXPECT_EQ(kept.at("discogs_catno").as_string().size(), core::TEXT_FIELD_LIMIT);
  EXPECT_TRUE(kept.at("artwork").is_null()) << "a cut address would lead elsewhere";
}

// The file could not be read and no copy of it could be kept: saving would replace the only
// copy of the DJ's data, so it waits, and the status line and the log say so. Once a copy
// can be kept (space freed, permissions fixed) the next change saves again.
TEST_F(DataFileTest, SavingStaysOffWhileTheUnreadableFileHasNoCopy) {
  // The text breaks off inside a list, so parsing fails as a whole and not even the history entry
  // in front is taken.
  const std::string damaged = R"({"history":[{"artist":"A","title":"T","id":"x"}], "saved_sets": [)";
  store.fail_copies = true;
  auto state = load_text(damaged);
  EXPECT_TRUE(state->saving_off());
  EXPECT_EQ(state->public_state().at("status").as_string(), core::SAVING_OFF_STATUS);
  EXPECT_NE(last_log().find("Could not keep a copy of the data file: permission denied; saving is off"),
            std::string::npos)
      << last_log();

  // Both changes are held in memory while saving is off; the checks at the end find them in the
  // file.
  state->complete_onboarding();
  state->add_to_history(json::object{{"artist", "New"}, {"title", "Song"}, {"source", "automatic"}});
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(*store.data, damaged) << "the only copy is not replaced";
  EXPECT_EQ(state->public_state().at("status").as_string(), core::SAVING_OFF_STATUS) << "other status lines do not hide it";

  store.fail_copies = false;
  // The change first tries for the copy again, which now succeeds, and then saves; hence one copy
  // and one save.
  state->add_to_history(json::object{{"artist", "Next"}, {"title", "Song"}, {"source", "automatic"}});
  EXPECT_FALSE(state->saving_off());
  EXPECT_EQ(store.copies, 1);
  EXPECT_EQ(store.saves, 1);
  EXPECT_NE(state->public_state().at("status").as_string(), core::SAVING_OFF_STATUS);
  auto written = json::parse(*store.data);
  // "New" from the time without saving and "Next" from now. The damaged file added nothing.
  EXPECT_EQ(written.at("history").as_array().size(), 2u);
  EXPECT_EQ(written.at("onboarding_complete"), true);
}

// A data folder that cannot be created costs saving, not the program: the status line says
// so, each change asks for the folder again and logs its failure, and the first change after
// the folder can be used writes everything kept meanwhile.
TEST_F(DataFileTest, SavingWaitsForAFolderThatCannotBeCreated) {
  auto state = std::make_unique<core::AppState>(clock, &store);
  store.fail_folder = true;
  // The state itself was built without a fault; the missing folder is reported to it afterwards,
  // with the reason as text.
  state->start_without_folder("cannot create directories: Not a directory");
  EXPECT_EQ(state->public_state().at("status").as_string(), core::FOLDER_OFF_STATUS);

  state->complete_onboarding();
  state->add_to_history(json::object{{"artist", "New"}, {"title", "Song"}, {"source", "automatic"}});
  EXPECT_EQ(store.saves, 0);
  EXPECT_NE(last_log().find("WARNING Could not save track history: cannot create directories: Not a directory"),
            std::string::npos)
      << last_log();
  EXPECT_EQ(state->public_state().at("status").as_string(), core::FOLDER_OFF_STATUS) << "other status lines do not hide it";
  // Unlike a failed save of the history, which is logged, a failed logo reaches the caller as an
  // exception, and no logo bytes are stored.
  EXPECT_THROW(state->save_interval_logo("GIF89a", "image/gif"), std::runtime_error);
  EXPECT_FALSE(store.logo);

  store.fail_folder = false;
  state->add_to_history(json::object{{"artist", "Next"}, {"title", "Song"}, {"source", "automatic"}});
  EXPECT_FALSE(state->folder_off());
  // A single save brings the file up to date: the entry and the onboarding flag from before are
  // written together with the new entry.
  EXPECT_EQ(store.saves, 1);
  EXPECT_NE(state->public_state().at("status").as_string(), core::FOLDER_OFF_STATUS);
  auto written = json::parse(*store.data);
  EXPECT_EQ(written.at("history").as_array().size(), 2u);
  EXPECT_EQ(written.at("onboarding_complete"), true);
}
