// Track identity: case folding, bracketed title segments and the separator rule.
#include <gtest/gtest.h>

#include "core/track.hpp"

using corvane::core::track_key;

TEST(TrackKey, Cases) {
  struct Case {
    const char* artist;
    const char* title;
    const char* key;
  };
  const Case cases[] = {
      {"The Artist", "Song Title (Extended Mix) [Label]", "the artist::song title"},
      {"Beyoncé", "Halo", "beyonc::halo"},
      {"Artist", "Intro (feat. B) Outro", "artist::intro outro"},
      {"Artist", "Song (Club Mix)", "artist::song"},
      {"Artist", "Song [Remix] (Edit)", "artist::song"},
      {"Artist", "Song (Live]", "artist::song"},
      {"Artist", "Song (unclosed", "artist::song unclosed"},
      {"Artist", "(Only Brackets)", "artist::"},
      {"STRASSE", "Straße", "strasse::strasse"},
      {"Artist (UK)", "Song", "artist uk::song"},
      {"Artist", "Song (split\nline)", "artist::song split line"},
      {"  A--B  ", "  x  ", "a b::x"},
      {"ID", "ID", "id::id"},
      {"Кино", "Song", "::song"},
      {"Аквариум", "Song", "::song"},
  };
  for (const auto& c : cases) EXPECT_EQ(track_key(c.artist, c.title), c.key) << c.artist << " / " << c.title;
}

TEST(TrackKey, ReadsRecordFields) {
  boost::json::object record{{"artist", "A"}, {"title", "B (x)"}, {"extra", 1}};
  EXPECT_EQ(track_key(record), "a::b");
  EXPECT_EQ(track_key(corvane::core::unknown_track({})), "id::id");
}

// A title of a million opening brackets once took a scan to the end per bracket; now the
// key comes back at once, with the same result as for short texts.
TEST(TrackKey, LongRunsOfOpenBracketsAreOnePass) {
  std::string open(1'000'000, '(');
  EXPECT_EQ(track_key("A", open + "x"), "a::x");
  EXPECT_EQ(track_key("A", open + ")x"), "a::x");
  EXPECT_EQ(track_key("A", "y" + open + "\n)x"), "a::y x");
}
