// Vinyl library: the similarity measure, the match thresholds and ties, enrichment of a
// recognised record, and how remembering keeps the library bounded and in use order.
#include "core/similarity.hpp"
#include "engine_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

namespace json = boost::json;

// The expected count is the total length of the matching blocks. It depends on the order of the
// two texts, so a and b cannot be swapped freely.
struct SimilarityCase {
  const char* a;
  const char* b;
  std::size_t matched;
};

// The longest common block is taken first, then the search goes on to its left and to its right.
// For "tide" and "diet" the first block is "t", which has nothing before it in one text and
// nothing after it in the other, so the count is 1. With the texts swapped, "d" comes first and
// "e" is still found to its right, which gives 2.
TEST(Similarity, AgreesWithRatcliffObershelp) {
  const SimilarityCase cases[] = {
      {"abcd", "bcde", 3},
      {"tide", "diet", 1},  // of equal blocks the earliest in the first text wins
      {"diet", "tide", 2},
      {"aaa", "aba", 2},  // then the earliest in the second text
      {"daft punk", "daft pnuk", 8},
      {"the chemical brothers", "chemical brothers", 17},
      {"qabxcdyab", "abcdab", 6},
      {"pxabcdqy", "pabcdy", 6},  // blocks found left and right of the longest
      {"hey boy hey girl", "hey girl hey boy", 8},
      {"abc", "xyz", 0},
      {"abc", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(core::matching_characters(c.a, c.b), c.matched);
    // These are byte lengths, which equal the character counts because the rows are plain ASCII.
    std::size_t total = std::string_view(c.a).size() + std::string_view(c.b).size();
    EXPECT_DOUBLE_EQ(core::similarity(c.a, c.b), 2.0 * static_cast<double>(c.matched) / static_cast<double>(total));
    // An upper bound can rule out a pair early only if it does not fall below the real score.
    EXPECT_GE(core::similarity_bound(c.a, c.b), core::similarity(c.a, c.b));
  }
  // Two empty texts have a total length of zero, so the formula in the loop would divide by zero.
  // They count as identical and are tested apart from the table.
  EXPECT_EQ(core::similarity("", ""), 1.0);
  EXPECT_EQ(core::similarity("abcd", "bcde"), 0.75);
}

class Vinyl : public EngineTest {
 protected:
  // A complete record with the release number in its artwork address too, so entries with the same
  // names can still be told apart.
  core::Record applied(const std::string& artist, const std::string& title, std::int64_t release) {
    return core::Record{{"artist", artist},       {"title", title},
                        {"artwork", "http://cover/" + std::to_string(release)},
                        {"source", "discogs"},    {"discogs_release_id", release},
                        {"discogs_url", "http://release"}, {"discogs_label", "Label"},
                        {"discogs_catno", "CAT1"}, {"discogs_year", 1997}};
  }
  // A record that was not enriched has no release number. It gives -1, which no row uses, so a
  // missed match shows up as a wrong winner.
  std::int64_t release_of(const core::Record& record) {
    auto it = record.find("discogs_release_id");
    return it == record.end() ? -1 : it->value().to_number<std::int64_t>();
  }
};

struct ThresholdCase {
  const char* name;
  const char* heard_artist;
  const char* heard_title;
  const char* stored_artist;
  const char* stored_title;
  bool matches;
};

// The names are built to land on exact scores. Two artists of 20 letters share their first 17, so
// 2 * 17 / 40 = 0.85 passes, while 21 shared of 25 gives 0.84 and fails. For titles, 22 of 25
// gives 0.88 and passes, while 21 of 24 gives 0.875 and fails. Artist and title must each reach
// their own limit: an identical title does not make up for an artist at 0.84.
TEST_F(Vinyl, ThresholdsAtTheirEdges) {
  const ThresholdCase cases[] = {
      {"artist 0.85", "abcdefghijklmnopqxyz", "song", "abcdefghijklmnopqrst", "song", true},
      {"artist 0.84", "abcdefghijklmnopqrstu1234", "song", "abcdefghijklmnopqrstuvwxy", "song", false},
      {"title 0.88", "artist", "abcdefghijklmnopqrstuv123", "artist", "abcdefghijklmnopqrstuvwxy", true},
      {"title 0.875", "artist", "abcdefghijklmnopqrstu123", "artist", "abcdefghijklmnopqrstuvwx", false},
      {"artist 0.84 with an identical title", "abcdefghijklmnopqrstu1234", "abcdefghijklmnopqrstuvwxy",
       "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy", false},
      {"typo in the artist", "Daft Pnuk", "Around the World", "Daft Punk", "Around the World", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each row, so that the heard names are measured against that row's entry alone.
    core::AppStateTestAccess::vinyl_library(state).clear();
    state.remember_vinyl(applied(c.stored_artist, c.stored_title, 5));
    auto heard = track(c.heard_artist, c.heard_title);
    auto result = state.match_vinyl(heard);
    EXPECT_EQ(result.at("source"), c.matches ? "vinyl" : "automatic");
    // A match replaces the heard spelling with the stored one.
    EXPECT_EQ(core::record_text(result, "artist"), c.matches ? c.stored_artist : c.heard_artist);
  }
}

// Even with case ignored, the full titles would score 2 * 16 / 45, about 0.71, which is under the
// title limit. The match therefore depends on the key leaving out the bracketed part.
TEST_F(Vinyl, ExactKeyMatchEnrichesTheRecognisedRecord) {
  auto stored = applied("Daft Punk", "Around the World", 12);
  // A null or empty field in the library must not wipe out what the recogniser supplied, as the
  // artwork and label checks below show.
  stored["artwork"] = nullptr;
  stored["discogs_label"] = "";
  state.remember_vinyl(stored);
  core::AppStateTestAccess::vinyl_library(state).back()["updated_at"] = "2020-01-01T00:00:00.000000+00:00";  // kept from an old file
  // A copy, to show that matching only reads the library. The time of last use is handed on in the
  // result but is not renewed.
  auto library_before = state.vinyl_library();

  auto heard = track("DAFT PUNK", "Around The World (Radio Edit)");
  heard["artwork"] = "http://heard";
  heard["discogs_label"] = "Kept";
  auto result = state.match_vinyl(heard);

  EXPECT_EQ(result.at("artist"), "Daft Punk");
  EXPECT_EQ(result.at("title"), "Around the World");
  EXPECT_EQ(result.at("artwork"), "http://heard");
  EXPECT_EQ(result.at("discogs_label"), "Kept");
  EXPECT_EQ(result.at("discogs_release_id"), 12);
  EXPECT_EQ(result.at("discogs_catno"), "CAT1");
  EXPECT_EQ(result.at("discogs_year"), 1997);
  EXPECT_EQ(result.at("last_used_at"), state.vinyl_library().back().at("last_used_at"));
  EXPECT_EQ(result.at("source"), "vinyl");
  EXPECT_EQ(result.at("updated_at"), heard.at("updated_at"));
  EXPECT_EQ(state.vinyl_library(), library_before);
}

TEST_F(Vinyl, NoMatchReturnsTheRecordUnchanged) {
  state.remember_vinyl(applied("Daft Punk", "Around the World", 12));
  auto heard = track("Someone Else", "Around the World");
  EXPECT_EQ(state.match_vinyl(heard), heard);
}

// Two empty texts score 1.0, so names reduced to nothing would look identical if they were
// compared. The second heard track shares the title "Kukushka" with release 8, which leaves the
// artist alone to keep them apart.
TEST_F(Vinyl, NamesThatReduceToNothingMatchNoEntry) {
  state.remember_vinyl(applied("Кино", "Группа крови", 7));
  state.remember_vinyl(applied("Аквариум", "Kukushka", 8));
  for (auto heard : {track("Би-2", "Полковнику никто не пишет"), track("Сплин", "Kukushka")}) {
    EXPECT_EQ(state.match_vinyl(heard), heard) << "another track's names must not go on stream";
  }
}

TEST_F(Vinyl, WhichEntryWins) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::int64_t>> library;  // (artist, release), title fixed
    const char* heard;
    std::int64_t winner;
  };
  // Against "Daft Punk", "Daft Pnuk" scores 16/18, about 0.89, and "Daft Punks" scores 18/19,
  // about 0.95. Both pass the artist limit, so the rows test the choice between valid candidates.
  // In the first row releases 2 and 3 both match exactly, and the earlier one wins.
  const Case cases[] = {
      {"an exact key beats an earlier near match", {{"Daft Pnuk", 1}, {"daft punk!", 2}, {"Daft Punk", 3}},
       "Daft Punk", 2},
      {"equal scores keep the earlier entry", {{"Daft Punk", 1}, {"Daft Punk", 2}}, "Daft Pnuk", 1},
      {"a later entry must score higher", {{"Daft Pnuk", 1}, {"Daft Punks", 2}}, "Daft Punk", 2},
      {"a later entry with a lower score does not displace", {{"Daft Punks", 1}, {"Daft Pnuk", 2}}, "Daft Punk", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::AppStateTestAccess::vinyl_library(state).clear();
    // New entries go to the end, so the order in the row is the order in the library.
    for (auto [artist, release] : c.library) state.remember_vinyl(applied(artist, "Around the World", release));
    EXPECT_EQ(release_of(state.match_vinyl(track(c.heard, "Around the World"))), c.winner);
  }
}

TEST_F(Vinyl, RememberingKeepsOneEntryPerReleaseAndTrack) {
  state.remember_vinyl(applied("Daft Punk", "Around the World", 12));
  state.remember_vinyl(applied("Other", "Tune", 13));
  state.remember_vinyl(applied("Daft Punk", "Around the World", 14));  // another release: its own entry
  // Copied now, because remembering release 12 again replaces this entry.
  auto first_use = state.vinyl_library().front().at("last_used_at");
  // Same release, and the same track once case and the bracketed year are ignored. The old entry
  // goes and the new one is added at the end, so the order becomes 13, 14, 12.
  state.remember_vinyl(applied("DAFT PUNK", "Around the World [2007]", 12));
  ASSERT_EQ(state.vinyl_library().size(), 3u);
  EXPECT_EQ(release_of(state.vinyl_library().front()), 13);
  EXPECT_EQ(state.vinyl_library().back().at("artist"), "DAFT PUNK");
  EXPECT_NE(state.vinyl_library().back().at("last_used_at"), first_use);
  EXPECT_EQ(store.saves, 4);
  // The public list runs the other way round, with the latest use first.
  EXPECT_EQ(state.public_state().at("vinyl_library").as_array().front().at("artist"), "DAFT PUNK");
}

TEST_F(Vinyl, EntryHoldsTheKnownFieldsOnly) {
  // The release number arrives as text and must be stored as a number. The source and the
  // additional field are dropped, and the known fields missing here are stored as null.
  core::Record record{{"artist", "A"}, {"title", "T"}, {"source", "discogs"}, {"discogs_release_id", "77"},
                      {"extra", 1}};
  state.remember_vinyl(record);
  ASSERT_EQ(state.vinyl_library().size(), 1u);
  const auto& entry = state.vinyl_library().front();
  const char* keys[] = {"artist", "title", "artwork", "discogs_release_id", "discogs_url",
                        "discogs_label", "discogs_catno", "discogs_year", "last_used_at"};
  // Must hold before the loop, which steps through the entry by position and would otherwise run
  // past its end.
  ASSERT_EQ(entry.size(), std::size(keys));
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ((entry.begin() + i)->key(), keys[i]);
  EXPECT_EQ(entry.at("discogs_release_id"), 77);
  EXPECT_EQ(entry.at("artwork"), nullptr);
  EXPECT_EQ(entry.at("discogs_year"), nullptr);
}

TEST_F(Vinyl, IncompleteRecordsAreIgnored) {
  core::Record no_release{{"artist", "A"}, {"title", "T"}};
  core::Record null_release{{"artist", "A"}, {"title", "T"}, {"discogs_release_id", nullptr}};
  // Zero counts as no release number, just like null or a missing field.
  core::Record zero_release{{"artist", "A"}, {"title", "T"}, {"discogs_release_id", 0}};
  core::Record no_artist{{"artist", ""}, {"title", "T"}, {"discogs_release_id", 5}};
  core::Record no_title{{"artist", "A"}, {"discogs_release_id", 5}};
  for (const auto& record : {no_release, null_release, zero_release, no_artist, no_title}) {
    state.remember_vinyl(record);
  }
  EXPECT_TRUE(state.vinyl_library().empty());
  EXPECT_EQ(store.saves, 0);
}

TEST_F(Vinyl, FullLibraryDropsTheLeastRecentlyUsed) {
  core::AppState memory_only(clock, nullptr);  // 501 full saves would only slow the test
  // Releases 100 to 600 are one more than the limit of 500, so the last call pushes out release
  // 100 and leaves 101 at the front.
  for (int i = 0; i < 501; ++i) memory_only.remember_vinyl(applied("Artist " + std::to_string(i), "Song", 100 + i));
  ASSERT_EQ(memory_only.vinyl_library().size(), core::VINYL_LIBRARY_LIMIT);
  EXPECT_EQ(release_of(memory_only.vinyl_library().front()), 101);
  EXPECT_EQ(release_of(memory_only.vinyl_library().back()), 600);
}

TEST_F(Vinyl, EnrichedSamplesVoteForTheLibraryTrack) {
  state.remember_vinyl(applied("Daft Punk", "Around the World", 12));
  // Two misheard samples and one correct one make up the three votes needed. They add up because
  // matching gives all of them the library's names first; voting on the heard spellings would
  // split them two to one.
  for (double t : {0.0, 2.0}) {
    at(t);
    state.accept_match(state.match_vinyl(track("Daft Pnuk", "Around the World")));
  }
  at(4);
  ASSERT_TRUE(state.accept_match(state.match_vinyl(track("Daft Punk", "Around the World"))));
  EXPECT_EQ(state.track().at("source"), "vinyl");
  EXPECT_EQ(state.history().back().at("discogs_release_id"), 12);
}

}  // namespace
}  // namespace corvane::testing
