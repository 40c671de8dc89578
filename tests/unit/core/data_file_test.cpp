// Reading the data file: limits, skipped entries, id numbering, faults and what stays
// loaded; writing it back with every key in order.
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_store.hpp"
#include "util/log.hpp"

namespace core = corvane::core;
namespace util = corvane::util;
using corvane::testing::FakeClock;
using corvane::testing::MemoryStore;
namespace json = boost::json;

namespace {

json::object entry(const std::string& artist, const std::string& title, std::optional<int> id = {},
                   const std::string& source = "automatic") {
  json::object e{{"artist", artist}, {"title", title}, {"source", source}};
  if (id) e["id"] = *id;
  return e;
}

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::set_stderr_logging(false);
    util::memory_logs().clear();
  }
  std::unique_ptr<core::AppState> load(const json::value& document) {
    store.data = json::serialize(document);
    return std::make_unique<core::AppState>(clock, &store);
  }
  std::unique_ptr<core::AppState> load_text(std::string text) {
    store.data = std::move(text);
    return std::make_unique<core::AppState>(clock, &store);
  }
  std::vector<std::string> logs() const { return util::memory_logs().entries(); }
  std::string last_log() const { return logs().empty() ? std::string() : logs().back(); }

  FakeClock clock;
  MemoryStore store;
};

}  // namespace

TEST_F(DataFileTest, NoFileKeepsDefaultsSilently) {
  core::AppState state(clock, &store);
  EXPECT_TRUE(state.history().empty());
  EXPECT_EQ(state.next_history_id, 1);
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(store.saves, 0) << "the file appears with the first change only";
}

TEST_F(DataFileTest, HistoryKeepsLast200WithTheirIds) {
  json::array history;
  for (int i = 1; i <= 250; ++i) history.emplace_back(entry("A", "T" + std::to_string(i), i));
  auto state = load(json::object{{"history", history}});
  ASSERT_EQ(state->history().size(), 200u);
  EXPECT_EQ(state->history().front().at("id"), 51);
  EXPECT_EQ(state->history().back().at("id"), 250);
  EXPECT_EQ(state->next_history_id, 251);
  EXPECT_EQ(state->previous_track->at("title"), "T250");
}

TEST_F(DataFileTest, MissingIdsContinueAboveTheHighestSoFar) {
  auto state = load(json::object{{"history", json::array{entry("A", "1", 7), entry("A", "2"), entry("A", "3", 3),
                                                         entry("A", "4")}}});
  std::vector<std::int64_t> ids;
  for (const auto& e : state->history()) ids.push_back(e.at("id").as_int64());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 8, 3, 9}));
  EXPECT_EQ(state->next_history_id, 10);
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
  auto state = load(json::object{{"history", history}});
  ASSERT_EQ(state->history().size(), 3u);
  EXPECT_EQ(state->history()[0].at("id"), 2);
  EXPECT_EQ(state->history()[1].at("source"), "unidentified");
  EXPECT_EQ(state->history()[2].at("extra"), json::array{1}) << "unknown fields are kept";
  EXPECT_EQ(state->previous_track->at("id"), 4) << "white space is content, so ' '/' ' is a track";
}

TEST_F(DataFileTest, PreviousTrackSkipsThePlaceholder) {
  auto state = load(json::object{{"history", json::array{entry("A", "Song", 1), entry("ID", "ID", 2, "unidentified")}}});
  EXPECT_EQ(state->previous_track->at("title"), "Song");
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
  EXPECT_EQ(state->next_history_id, 42);
  ASSERT_EQ(state->saved_sets().size(), 2u);
  EXPECT_EQ(state->saved_sets()[0]->at("name"), "Friday");
  EXPECT_EQ(state->saved_sets()[0]->at("id"), 1);
  EXPECT_EQ(state->saved_sets()[0]->at("tracks").as_array()[1].as_object().at("id"), 41);
  EXPECT_EQ(state->saved_sets()[1]->at("tracks"), json::array());
  EXPECT_EQ(state->next_set_id, 10);
  EXPECT_EQ(state->next_preset_id, 2);
}

TEST_F(DataFileTest, TimingSettingsOnlyAsIntegersInRange) {
  struct Case {
    const char* stored;
    std::int64_t delay;
    std::int64_t minimum;
  };
  const Case cases[] = {
      {R"({"switch_delay_seconds":121,"minimum_display_seconds":301})", 10, 20},
      {R"({"switch_delay_seconds":-1,"minimum_display_seconds":300})", 10, 300},
      {R"({"switch_delay_seconds":10.5,"minimum_display_seconds":"30"})", 10, 20},
      {R"({"switch_delay_seconds":0,"minimum_display_seconds":0})", 0, 0},
      {R"({"switch_delay_seconds":120})", 120, 20},
  };
  for (const auto& c : cases) {
    auto state = load(json::object{{"settings", json::parse(c.stored)}});
    EXPECT_EQ(state->settings.switch_delay_seconds, c.delay) << c.stored;
    EXPECT_EQ(state->settings.minimum_display_seconds, c.minimum) << c.stored;
  }
}

TEST_F(DataFileTest, DisplayFieldsCheckedOneByOne) {
  struct Case {
    const char* accent;
    const char* expected;
  };
  const Case cases[] = {
      {"#ABCDEF", "#ABCDEF"}, {"#abcd", "#53d5fd"}, {"abcdef", "#53d5fd"}, {"#abcdeg", "#53d5fd"}, {"#0a0B0c", "#0a0B0c"},
  };
  for (const auto& c : cases) {
    auto state = load(json::object{{"display", json::object{{"accent", c.accent}}}});
    EXPECT_EQ(state->display.at("accent"), c.expected) << c.accent;
  }
  auto state = load(json::parse(R"({"display":{"layout":"text","equalizer":"yes","interval_visual":"vinyl",
      "theme":"club_neon","show_dj_data":true,"cdj_glow":"#111111","unknown":1}})"));
  EXPECT_EQ(state->display, json::parse(R"({"layout":"text","accent":"#53d5fd","equalizer":true,
      "interval_visual":"vinyl","cdj_glow":"#111111","theme":"club_neon","show_dj_data":true})"));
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
  ASSERT_EQ(state->display_presets.size(), 20u);
  const auto& first = state->display_presets.front().as_object();
  EXPECT_EQ(first.at("id"), 6);
  EXPECT_EQ(first.at("name").as_string().size(), 60u);
  EXPECT_EQ(first.at("display").at("layout"), "x") << "stored keys are laid over unchecked";
  EXPECT_EQ(first.at("display").at("accent"), "#53d5fd");
  EXPECT_EQ(state->next_preset_id, 26);
}

TEST_F(DataFileTest, VinylEntriesNeedArtistTitleAndReleaseId) {
  auto state = load(json::parse(R"({"vinyl_library":[
      {"artist":"A","title":"T","discogs_release_id":"12","note":1},
      {"artist":"A","title":"T","discogs_release_id":"abc"},
      {"artist":"A","title":"","discogs_release_id":1},
      {"artist":"A","title":"T"}]})"));
  ASSERT_EQ(state->vinyl_library().size(), 1u);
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
    util::memory_logs().clear();
    auto state = load_text(c.text);
    EXPECT_EQ(state->history().size(), c.history) << c.name;
    EXPECT_EQ(state->saved_sets().size(), c.sets) << c.name;
    EXPECT_EQ(state->vinyl_library().empty(), c.vinyl_defaults) << c.name;
    EXPECT_EQ(state->display.at("layout"), "sleeve") << c.name;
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
  EXPECT_EQ(store.data->rfind("{\n  \"version\": 5,\n  \"next_history_id\": 2,", 0), 0u) << *store.data;
  EXPECT_NE(store.data->find("\"title\": \"Straße\""), std::string::npos) << "UTF-8 written as is";
  auto written = json::parse(*store.data).as_object();
  std::vector<std::string> keys;
  for (const auto& e : written) keys.emplace_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "next_history_id", "next_set_id", "history", "saved_sets",
                                            "vinyl_library", "onboarding_complete", "display", "settings", "branding",
                                            "next_preset_id", "display_presets"}));
}

TEST_F(DataFileTest, FailedSaveIsLoggedAndKeptInMemory) {
  core::AppState state(clock, &store);
  store.fail_writes = true;
  state.onboarding_complete = true;
  state.save_history();
  EXPECT_NE(last_log().find("WARNING Could not save track history: disk full"), std::string::npos);
  EXPECT_TRUE(state.onboarding_complete);
  store.fail_writes = false;
  state.save_history();
  EXPECT_EQ(json::parse(*store.data).at("onboarding_complete"), true);
}
