// Applying a Discogs release to the current track, a history entry or a saved track.
#include <gtest/gtest.h>

#include "discogs/apply_release.hpp"
#include "support/app_state_access.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_store.hpp"
#include "util/json_util.hpp"
#include "util/log.hpp"

namespace corvane::discogs {
namespace {

// These tests run artwork checking, metadata building and apply_release against an in-memory
// AppState with a fake clock and store. The fixture sets up one current track with its history
// entry, plus a saved set 3 holding track 1. Tests vary the request made by body(), apply it, then
// read back the track, history, saved sets, vinyl library and status. The later tests cover
// refusals, which must leave all of that as it was, and reloading from the written data.
constexpr const char* kWeb = "https://web.test";

// The base request pads several texts with spaces, so the plain values expected later also prove
// trimming. It names no target. Each key in extra replaces the base value, which means a test can
// blank a field or set it to null but cannot remove it.
json::object body(json::object extra = {}) {
  json::object request{{"artist", " Nachtfalter "}, {"title", "Schwarzlicht "}, {"release_id", 17340261},
                       {"label", " Tiefsee "},      {"catno", "TST 007"},        {"year", 2021},
                       {"artwork", "https://img.test/cover.jpg"}};
  for (const auto& item : extra) request[item.key()] = item.value();
  return request;
}

TEST(DiscogsArtwork, AcceptsOnlyAbsoluteWebAddresses) {
  struct Case {
    json::value artwork;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://img.test/a.jpg", "https://img.test/a.jpg"},
      {"  http://img.test/a.jpg ", "http://img.test/a.jpg"},
      {"HTTPS://img.test/a.jpg", "HTTPS://img.test/a.jpg"},
      {"/covers/a.jpg", std::nullopt},
      {"img.test/a.jpg", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ws://img.test/a", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discogs_artwork(json::object{{"artwork", c.artwork}}), c.expected) << c.artwork;
  }
}

// Ids are normalised while the year keeps the type it came with: " 42 " becomes the number 42, but
// "1999" stays text. A null label becomes an empty string, whereas a missing year becomes null.
TEST(DiscogsMetadata, BuildsTheFiveKeys) {
  EXPECT_EQ(discogs_metadata(body({{"release_id", " 42 "}, {"discogs_url", " https://web.test/release/42-x "}}), kWeb),
            (json::object{{"discogs_release_id", 42},
                          {"discogs_url", "https://web.test/release/42-x"},
                          {"discogs_label", "Tiefsee"},
                          {"discogs_catno", "TST 007"},
                          {"discogs_year", 2021}}));
  json::object sparse = discogs_metadata(json::object{{"release_id", 7}, {"year", "1999"}, {"label", nullptr}}, kWeb);
  // With no discogs_url in the request, the address is built from the web base, "/release/" and
  // the id.
  EXPECT_EQ(sparse.at("discogs_url"), "https://web.test/release/7");
  EXPECT_EQ(sparse.at("discogs_label"), "");
  EXPECT_EQ(sparse.at("discogs_year"), "1999");
  EXPECT_TRUE(discogs_metadata(json::object{{"release_id", 7}}, kWeb).at("discogs_year").is_null());
}

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() {
    state.apply_manual_correction("Old Artist", "Old Title", "https://img.test/old.jpg", "manual");
    // The correction above also files a history entry, and its id is kept here so tests can
    // address that entry after newer ones follow it.
    current_history_id = state.history().back().at("id").as_int64();
    // The set is inserted directly, bypassing whatever normally assigns set ids. Its track has a
    // cover and an old updated_at, so tests can tell what a correction keeps.
    core::AppStateTestAccess::saved_sets(state).push_back(std::make_shared<const boost::json::object>(json::object{
        {"id", 3},
        {"name", "Friday"},
        {"tracks", json::array{json::object{{"id", 1}, {"artist", "A"}, {"title", "B"}, {"artwork", "https://img.test/set.jpg"},
                                            {"source", "automatic"}, {"updated_at", "2025-01-01T00:00:00.000000+00:00"}}}}}));
  }

  // Saved sets are held through pointers, so the objects are copied out here. Comparing the
  // results then compares contents rather than addresses.
  json::array sets() const {
    json::array out;
    for (const auto& set : state.saved_sets()) out.emplace_back(*set);
    return out;
  }

  // The state's observable parts, to show that a refusal changed nothing.
  json::value observable() const {
    // The status text is not part of this snapshot; the refusal test compares it separately.
    return json::object{{"track", state.track()},
                        {"history", json::value_from(state.history())},
                        {"sets", sets()},
                        {"vinyl", json::value_from(state.vinyl_library())}};
  }

  // The clock and store must be declared before state, which is constructed from them and is
  // destroyed first.
  testing::FakeClock clock;
  testing::MemoryStore store;
  core::AppState state{clock, &store};
  std::int64_t current_history_id = 0;
};

TEST_F(ApplyTest, CurrentIsTheDefaultTarget) {
  // The time is copied as text before the call, because the track is changed by it.
  std::string before = core::record_text(state.track(), "updated_at");
  apply_release(state, body(), kWeb);

  const auto& track = state.track();
  EXPECT_EQ(track.at("artist"), "Nachtfalter");
  EXPECT_EQ(track.at("title"), "Schwarzlicht");
  EXPECT_EQ(track.at("artwork"), "https://img.test/cover.jpg");
  EXPECT_EQ(track.at("source"), "discogs");
  EXPECT_NE(core::record_text(track, "updated_at"), before);
  EXPECT_EQ(track.at("discogs_release_id"), 17340261);
  EXPECT_EQ(track.at("discogs_url"), "https://web.test/release/17340261");
  EXPECT_EQ(state.status(), "Current track corrected from Discogs");
  // The current track's history entry is corrected along with it, so the two do not drift apart.
  EXPECT_EQ(state.history().back().at("artist"), "Nachtfalter");
  ASSERT_EQ(state.vinyl_library().size(), 1u);
  EXPECT_EQ(state.vinyl_library()[0].at("discogs_catno"), "TST 007");
  EXPECT_EQ(state.vinyl_library()[0].at("artwork"), "https://img.test/cover.jpg");

  // The same track of the same release again: still one library entry.
  apply_release(state, body({{"target", "current"}, {"release_id", "17340261"}}), kWeb);
  // The id came as text this time and as a number before. Both must lead to the same library
  // entry, or repeated corrections would pile up duplicates.
  EXPECT_EQ(state.vinyl_library().size(), 1u);
}

// A bad cover address never refuses the request. For the current track it results in no cover,
// while history entries and saved tracks keep the one they had.
TEST_F(ApplyTest, UnusableArtworkClearsTheCurrentCoverButKeepsStoredOnes) {
  apply_release(state, body({{"artwork", "/relative.jpg"}}), kWeb);
  EXPECT_TRUE(state.track().at("artwork").is_null());
  EXPECT_TRUE(state.vinyl_library().back().at("artwork").is_null());

  // A cover is written straight into the entry so that there is something to lose when the next
  // request brings an unusable one.
  core::AppStateTestAccess::history(state).front()["artwork"] = "https://img.test/kept.jpg";
  apply_release(state, body({{"target", "history"}, {"history_id", state.history().front().at("id")}, {"artwork", "file:///x"}}), kWeb);
  EXPECT_EQ(state.history().front().at("artwork"), "https://img.test/kept.jpg");

  apply_release(state, body({{"target", "saved"}, {"set_id", 3}, {"track_id", "1"}, {"artwork", ""}}), kWeb);
  EXPECT_EQ(state.saved_sets()[0]->at("tracks").as_array()[0].at("artwork"), "https://img.test/set.jpg");
}

TEST_F(ApplyTest, HistoryEntryOfTheCurrentTrackChangesTheCurrentTrackToo) {
  // This is a copy rather than a reference, since the entry itself is rewritten by the call below.
  json::object entry_before = state.history().back();
  int saves = store.saves;
  // The id is sent as text to show that numeric strings are accepted as well as numbers.
  apply_release(state, body({{"target", "history"}, {"history_id", std::to_string(current_history_id)}}), kWeb);

  const auto& entry = state.history().back();
  EXPECT_EQ(entry.at("artist"), "Nachtfalter");
  EXPECT_EQ(entry.at("source"), "discogs");
  EXPECT_EQ(entry.at("discogs_label"), "Tiefsee");
  EXPECT_EQ(entry.at("id"), entry_before.at("id"));
  // Correcting a history entry keeps its times, unlike correcting the current track directly,
  // which gives a new updated_at. The current track ends up with the entry's time too.
  EXPECT_EQ(entry.at("updated_at"), entry_before.at("updated_at"));
  EXPECT_EQ(entry.at("identified_at"), entry_before.at("identified_at"));
  EXPECT_EQ(state.track().at("artist"), "Nachtfalter");
  EXPECT_EQ(state.track().at("updated_at"), entry_before.at("updated_at"));
  EXPECT_EQ(state.status(), "Track history corrected from Discogs");
  EXPECT_GT(store.saves, saves);
  EXPECT_EQ(state.vinyl_library().size(), 1u);
}

TEST_F(ApplyTest, OlderHistoryEntryLeavesTheCurrentTrackAlone) {
  // Moving the clock gives the newer track an updated_at different from that of the fixture's
  // entry.
  clock.advance(30);
  core::Record newer{{"artist", "Newer"}, {"title", "Track"}, {"artwork", nullptr}, {"source", "automatic"},
                     {"updated_at", state.utc_text()}};
  // The track is replaced directly and filed by hand, which leaves the fixture's entry at the
  // front of the history and no longer current.
  core::AppStateTestAccess::track(state) = newer;
  state.add_to_history(newer);
  json::object current = state.track();
  apply_release(state, body({{"target", "history"}, {"history_id", current_history_id}}), kWeb);
  EXPECT_EQ(state.track(), current);
  EXPECT_EQ(state.history().front().at("title"), "Schwarzlicht");
}

// The ids arrive as text for the set and as a number for the track. The saved track keeps its
// updated_at, the current track stays untouched, and the vinyl library still gains an entry.
TEST_F(ApplyTest, SavedTrackIsUpdatedInPlace) {
  json::object current = state.track();
  apply_release(state, body({{"target", "saved"}, {"set_id", "3"}, {"track_id", 1}}), kWeb);
  const auto& saved = state.saved_sets()[0]->at("tracks").as_array()[0].as_object();
  EXPECT_EQ(saved.at("artist"), "Nachtfalter");
  EXPECT_EQ(saved.at("artwork"), "https://img.test/cover.jpg");
  EXPECT_EQ(saved.at("discogs_release_id"), 17340261);
  EXPECT_EQ(saved.at("updated_at"), "2025-01-01T00:00:00.000000+00:00");
  EXPECT_EQ(state.track(), current);
  EXPECT_EQ(state.status(), "Saved track corrected from Discogs");
  EXPECT_EQ(state.vinyl_library().size(), 1u);
}

// Rows with two faults fix the order of the checks. A blank artist together with release id "x"
// reports the artist, and release id "abc" together with target "nowhere" reports the release.
// Malformed ids are invalid, while well-formed ids that match nothing are not_found.
TEST_F(ApplyTest, RefusalsComeInOrderAndChangeNothing) {
  using enum core::RefusalKind;
  struct Case {
    json::object extra;
    core::RefusalKind kind;
    const char* message;
  } cases[] = {
      {{{"artist", "  "}, {"release_id", "x"}}, invalid, "The selected Discogs track needs an artist and title"},
      {{{"title", nullptr}}, invalid, "The selected Discogs track needs an artist and title"},
      {{{"release_id", "abc"}, {"target", "nowhere"}}, invalid, "Choose a valid Discogs release"},
      {{{"release_id", nullptr}}, invalid, "Choose a valid Discogs release"},
      {{{"target", "history"}, {"history_id", "one"}}, invalid, "Choose a valid history entry"},
      {{{"target", "history"}, {"history_id", 999}}, not_found, "That history entry no longer exists"},
      {{{"target", "saved"}, {"set_id", 3}}, invalid, "Choose a valid saved track"},
      {{{"target", "saved"}, {"set_id", "x"}, {"track_id", 1}}, invalid, "Choose a valid saved track"},
      {{{"target", "saved"}, {"set_id", 4}, {"track_id", 1}}, not_found, "That saved track no longer exists"},
      {{{"target", "saved"}, {"set_id", 3}, {"track_id", 2}}, not_found, "That saved track no longer exists"},
      {{{"target", "elsewhere"}}, invalid, "Choose a valid correction target"},
  };
  // The snapshot is taken once for all rows, so a change left behind by one refusal would also
  // show up in the rows after it.
  json::value before = observable();
  std::string status = state.status();
  for (const auto& c : cases) {
    json::object request = body(c.extra);
    try {
      apply_release(state, request, kWeb);
      // ADD_FAILURE records the problem without throwing, so the state checks below and the
      // remaining rows still run.
      ADD_FAILURE() << "accepted " << json::serialize(request);
    } catch (const core::Refusal& refusal) {
      EXPECT_EQ(refusal.kind, c.kind) << json::serialize(request);
      EXPECT_STREQ(refusal.what(), c.message);
    }
    EXPECT_EQ(observable(), before);
    EXPECT_EQ(state.status(), status);
  }
}

// Whatever an apply request can carry past the request parser (its default depth, as the
// server parses bodies), the data file written afterwards is read back at the next start
// without a fault and gives the same state.
TEST_F(ApplyTest, WhatARequestStoresIsReadBackTheSame) {
  core::AppStateTestAccess::next_set_id(state) = 4;  // the fixture placed set 3 directly; the reader raises the counter past it
  // The 31 arrays plus the request object around them make 32 levels, the parser's default limit.
  // The second request gets there with two objects and 30 arrays.
  const std::string deep = std::string(31, '[') + "1" + std::string(31, ']');
  const std::string long_text = "\"" + std::string(6000, '(') + "\"";
  // The numbers sit at the edges: 1e400 is beyond the range of a double, and 18446744073709551615
  // is the largest unsigned 64-bit value, too big for a signed one.
  const std::string requests[] = {
      R"({"year":)" + deep + "}",
      R"({"year":{"a":)" + std::string(30, '[') + std::string(30, ']') + "}}",
      R"({"year":1e400})",
      R"({"year":-1e400})",
      R"({"year":18446744073709551615})",
      R"({"year":true})",
      R"({"year":" 1999 "})",
      R"({"label":)" + long_text + R"(,"catno":)" + long_text + R"(,"artist":)" + long_text + "}",
      R"({"discogs_url":"https://web.test/)" + std::string(4000, 'u') + R"("})",
      R"({"year":2021,"target":"history","history_id":1})",
      R"({"year":)" + deep + R"(,"target":"saved","set_id":3,"track_id":1})",
  };
  for (const auto& request : requests) {
    json::object extra = json::parse(request).as_object();
    // The 1 in the request text only marks the place; the fixture's real history id is filled in
    // here.
    if (extra.contains("history_id")) extra["history_id"] = current_history_id;
    apply_release(state, body(extra), kWeb);
    // The text is copied because the save below writes to the same store. State is not reset
    // between requests, so each file also carries what earlier requests left.
    std::string written = *store.data;
    // Clearing the log first means that any entry found afterwards was made while the new state
    // was loading.
    util::memory_logs().clear();
    core::AppState reloaded(clock, &store);
    EXPECT_TRUE(util::memory_logs().entries().empty()) << request;
    // Saving the reloaded state must reproduce the file exactly. This catches values that load
    // without complaint but come back changed.
    reloaded.save_history();
    EXPECT_EQ(*store.data, written) << request;
    // Arrays, objects and booleans sent as a year must not reach the library in that form.
    const json::value& year = state.vinyl_library().back().at("discogs_year");
    EXPECT_TRUE(year.is_null() || year.is_number() || year.is_string()) << request;
  }
}

}  // namespace
}  // namespace corvane::discogs
