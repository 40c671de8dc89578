// Shaping of Discogs search answers and release details.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "discogs/catalogue.hpp"

namespace corvane::discogs {
namespace {

// These tests check how Discogs answers are turned into the smaller objects used by the page.
// Artist names lose their numeric suffix, a release becomes one details object with its tracks,
// and a search answer becomes a short list of summaries. Realistic answers come from data files,
// while small inline ones pin down the fallbacks for missing or empty fields. The web base passed
// in is a test address, which makes built links easy to tell from links taken out of an answer.
constexpr const char* kWeb = "https://web.test";

// A missing file gives empty text, which the parser rejects by throwing, so the test fails instead
// of running on no data.
json::value fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA) + "/discogs/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The suffix is looked for before the spaces are trimmed. That is why "  Nachtfalter (12)  " keeps
// its number: trailing spaces follow the bracket. A suffix needs a space before it and digits
// inside it, and " (7)" leaves an empty name.
TEST(CleanArtistName, DropsOnlyATrailingNumberSuffix) {
  struct Case {
    const char* name;
    const char* cleaned;
  } cases[] = {
      {"Nachtfalter (2)", "Nachtfalter"},
      {"  Nachtfalter (12)  ", "Nachtfalter (12)"},  // suffix must be at the very end
      {"Nachtfalter (2) (3)", "Nachtfalter (2)"},    // one suffix only
      {"The (2) Band", "The (2) Band"},
      {"Band (Live)", "Band (Live)"},
      {"Band ()", "Band ()"},
      {"Band(2)", "Band(2)"},
      {" (7)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_artist_name(c.name), c.cleaned) << c.name;
}

TEST(ShapeRelease, RealisticReleaseGivesTheDetailsThePageShows) {
  json::object details = shape_release(17340261, fixture("release.json"), kWeb);
  EXPECT_EQ(details.at("id"), 17340261);
  EXPECT_EQ(details.at("title"), "Schwarzlicht EP");
  EXPECT_EQ(details.at("artist"), "Nachtfalter, Mira Kessel");
  EXPECT_EQ(details.at("year"), 2021);
  EXPECT_EQ(details.at("label"), "Tiefsee Tonträger");
  EXPECT_EQ(details.at("catno"), "TST 007");
  EXPECT_TRUE(details.at("artwork").as_string().starts_with("https://i.discogs.com/Pz7Vd0"));
  // The release's own address is used here; the web base serves only as a fallback, as the sparse
  // release shows.
  EXPECT_EQ(details.at("url"), "https://www.discogs.com/release/17340261-Nachtfalter-Schwarzlicht-EP");

  json::array expected{
      json::object{{"position", "A1"}, {"title", "Schwarzlicht"}, {"duration", "6:52"}, {"artist", "Nachtfalter, Mira Kessel"}},
      json::object{{"position", "A2"}, {"title", "Tiefgarage"}, {"duration", "5:40"}, {"artist", "Nachtfalter, Ilka Sommer"}},
      json::object{{"position", "B2"}, {"title", "Schwarzlicht (Harbour Dub)"}, {"duration", ""}, {"artist", "Mira Kessel"}},
  };
  EXPECT_EQ(details.at("tracks"), expected);
}

// A tracklist entry with no type still counts as a track, but one with an empty title is dropped.
// Missing texts become empty strings, except the title, which gets a placeholder, and a missing
// year becomes null.
TEST(ShapeRelease, SparseReleaseFallsBack) {
  json::object details = shape_release(5, json::parse(R"({"tracklist":[{"title":"Only"},{"title":"","type_":"track"}]})"), kWeb);
  EXPECT_EQ(details, (json::object{{"id", 5},
                                   {"title", "Unknown release"},
                                   {"artist", ""},
                                   {"year", nullptr},
                                   {"label", ""},
                                   {"catno", ""},
                                   {"artwork", ""},
                                   {"url", "https://web.test/release/5"},
                                   {"tracks", json::array{json::object{
                                                  {"position", ""}, {"title", "Only"}, {"duration", ""}, {"artist", ""}}}}}));
}

// A primary image wins even when it is listed later; without one, the first image is taken. Within
// the chosen image the order is uri, resource_url, then uri150, and an empty uri counts as absent.
// With no address at all the artwork is an empty string.
TEST(ShapeRelease, ArtworkComesFromThePrimaryImage) {
  struct Case {
    const char* images;
    const char* artwork;
  } cases[] = {
      {R"([{"type":"secondary","uri":"s"},{"type":"primary","uri":"p"}])", "p"},
      {R"([{"type":"secondary","uri":"s"},{"type":"secondary","uri":"t"}])", "s"},
      {R"([{"type":"primary","uri":"","resource_url":"r","uri150":"u"}])", "r"},
      {R"([{"type":"primary","uri150":"u"}])", "u"},
      {R"([{"type":"primary"}])", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    json::object answer{{"images", json::parse(c.images)}};
    EXPECT_EQ(shape_release(1, answer, kWeb).at("artwork"), c.artwork) << c.images;
  }
}

TEST(ShapeSearch, RealisticAnswerGivesSummaries) {
  json::array results = shape_search(fixture("search-results.json"), kWeb).at("results").as_array();
  ASSERT_EQ(results.size(), 3u);
  const auto& first = results[0].as_object();
  EXPECT_EQ(first.at("id"), 17340261);
  // Search titles keep the "(2)" suffix that release details strip from artist names.
  EXPECT_EQ(first.at("title"), "Nachtfalter (2) - Schwarzlicht EP");
  // The year stays text here, while the release details above give it as a number.
  EXPECT_EQ(first.at("year"), "2021");
  EXPECT_EQ(first.at("label"), "Tiefsee Tonträger");
  EXPECT_EQ(first.at("catno"), "TST 007");
  EXPECT_EQ(first.at("format"), "Vinyl, 12\", 33 ⅓ RPM, EP");
  EXPECT_EQ(first.at("country"), "Germany");
  EXPECT_TRUE(first.at("thumb").as_string().starts_with("https://i.discogs.com/"));
  EXPECT_EQ(first.at("url"), "https://web.test/release/17340261");
  EXPECT_TRUE(results[2].as_object().at("year").is_null());
}

// Results without a usable id are removed before the limit of twelve applies. Of 16 items, two
// have no id and 14 do, so ids 1 to 12 remain; cutting to twelve first would have left only ten.
TEST(ShapeSearch, LeavesOutResultsWithoutIdAndKeepsTwelve) {
  json::array items{json::object{{"title", "no id"}}, json::object{{"id", nullptr}}};
  for (int i = 1; i <= 14; ++i) items.push_back(json::object{{"id", i}});
  json::array results = shape_search(json::object{{"results", items}}, kWeb).at("results").as_array();
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(results[0], (json::object{{"id", 1},
                                      {"title", "Unknown release"},
                                      {"year", nullptr},
                                      {"label", ""},
                                      {"catno", ""},
                                      {"format", ""},
                                      {"country", ""},
                                      {"cover_image", ""},
                                      {"thumb", ""},
                                      {"url", "https://web.test/release/1"}}));
  // An answer that is an array instead of an object gives an empty result list rather than an
  // error.
  EXPECT_TRUE(shape_search(json::parse("[]"), kWeb).at("results").as_array().empty());
}

}  // namespace
}  // namespace corvane::discogs
