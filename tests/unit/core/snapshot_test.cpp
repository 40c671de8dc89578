// The state snapshot: a fresh start, the live readings and the transitioning flag.
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "support/app_state_access.hpp"
#include "support/fake_clock.hpp"

namespace core = corvane::core;
using corvane::testing::FakeClock;
namespace json = boost::json;

// Pins down what a state reports about itself: the full snapshot, the tempo and key readings, the
// transitioning flag and the connection texts. Each test starts from an untouched AppState on a
// fake clock. Most then set internal fields through AppStateTestAccess, which avoids playing
// through a whole recognition run, and read the result from the public methods. Readings need a
// timestamp from the same clock, since their age decides whether they are still shown.
class SnapshotTest : public ::testing::Test {
 protected:
  FakeClock clock;
  core::AppState state{clock, nullptr};
};

TEST_F(SnapshotTest, FreshStart) {
  json::object s = state.public_state();
  // Collected before any lookup with s[...], because that operator adds a null member when a key
  // is absent and would hide the gap.
  std::vector<std::string> keys;
  for (const auto& entry : s) keys.emplace_back(entry.key());
  // Checks the order as well as the names, so adding or moving a member of the snapshot means
  // updating this list. The parentheses keep the macro from splitting the braced list at its
  // commas.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "track", "previous_track", "display", "display_presets",
                                            "dj_data", "branding", "settings", "recognition_provider", "status",
                                            "listening", "transitioning", "overlay_hidden", "history", "saved_sets",
                                            "vinyl_library", "twitch", "discogs", "onboarding_complete",
                                            "connections"}));
  EXPECT_EQ(s["app_version"], core::APP_VERSION.data());
  const auto& track = s["track"].as_object();
  EXPECT_EQ(track.at("artist"), "ID");
  EXPECT_EQ(track.at("title"), "ID");
  EXPECT_TRUE(track.at("artwork").is_null());
  EXPECT_EQ(track.at("source"), "unknown");
  EXPECT_TRUE(s["previous_track"].is_null());
  EXPECT_EQ(s["history"], json::array());
  EXPECT_EQ(s["saved_sets"], json::array());
  EXPECT_EQ(s["vinyl_library"], json::array());
  EXPECT_EQ(s["display_presets"], json::array());
  EXPECT_EQ(s["status"], "Waiting for audio");
  EXPECT_EQ(s["recognition_provider"], "Starting");
  EXPECT_EQ(s["listening"], false);
  EXPECT_EQ(s["transitioning"], false);
  EXPECT_EQ(s["dj_data"], json::parse(R"({"bpm":null,"key":""})"));
  EXPECT_EQ(s["connections"],
            json::parse(R"({"recognition":"Ready","discogs":"Optional","twitch":"Optional","obs":"Ready"})"));
  EXPECT_EQ(s["display"], json::parse(R"({"layout":"sleeve","accent":"#53d5fd","equalizer":true,
      "interval_visual":"cdj","cdj_glow":"#d73aff","theme":"standard","show_dj_data":false})"));
  EXPECT_EQ(s["branding"], json::parse(
      R"({"custom_interval_logo":false,"saved_custom_interval_logo":false,"interval_logo_url":""})"));
  EXPECT_EQ(s["settings"], json::parse(R"({"switch_delay_seconds":10,"minimum_display_seconds":20})"));
  EXPECT_EQ(s["twitch"].as_object().at("status"), "Not connected");
  EXPECT_EQ(s["onboarding_complete"], false);
}

// The two readings have separate limits, and each is gone at the limit itself. The bpm shows at
// 11.9 s and is null at 12; the key shows at 19.9 s and is empty at 20. The spaces around the
// stored key are trimmed on the way out.
TEST_F(SnapshotTest, LiveReadingsExpire) {
  core::AppStateTestAccess::readings(state).live_bpm = 124;
  core::AppStateTestAccess::readings(state).live_bpm_updated_at = clock.monotonic();
  core::AppStateTestAccess::readings(state).live_key = " A minor ";
  core::AppStateTestAccess::readings(state).live_key_updated_at = clock.monotonic();
  clock.advance(11.9);
  EXPECT_EQ(state.dj_data(), json::parse(R"({"bpm":124,"key":"A minor"})"));
  clock.advance(0.1);
  EXPECT_TRUE(state.dj_data().at("bpm").is_null());
  clock.advance(7.9);
  EXPECT_EQ(state.dj_data().at("key"), "A minor");
  clock.advance(0.1);
  EXPECT_EQ(state.dj_data().at("key"), "");
}

// The live key is fresh here, so precedence and not age makes the track's own key win. That key is
// trimmed as well.
TEST_F(SnapshotTest, TrackKeyWinsOverLiveKey) {
  core::AppStateTestAccess::readings(state).live_key = "A minor";
  core::AppStateTestAccess::readings(state).live_key_updated_at = clock.monotonic();
  core::AppStateTestAccess::track(state)["key"] = " 8A ";
  EXPECT_EQ(state.dj_data().at("key"), "8A");
}

TEST_F(SnapshotTest, Transitioning) {
  core::AppStateTestAccess::listening(state) = true;
  EXPECT_TRUE(state.transitioning()) << "searching while listening";
  core::AppStateTestAccess::track(state)["source"] = "unidentified";
  EXPECT_FALSE(state.transitioning()) << "the ID placeholder stands in";
  // Waiting after silence turns the flag on even while the placeholder track is showing. It is
  // cleared again below so that it cannot affect the candidate checks.
  core::AppStateTestAccess::vote(state).waiting_after_silence = true;
  EXPECT_TRUE(state.transitioning());
  core::AppStateTestAccess::vote(state).waiting_after_silence = false;

  core::AppStateTestAccess::track(state) = json::object{{"artist", "X"}, {"title", "Y"}, {"source", "automatic"}};
  // The candidate differs from the current track, whose key would be x::y, so it counts as
  // incoming.
  core::AppStateTestAccess::vote(state).last_candidate = "b::b";
  core::AppStateTestAccess::vote(state).candidate_count = 3;
  core::AppStateTestAccess::vote(state).candidate_streak = 3;
  EXPECT_TRUE(state.transitioning()) << "an incoming track is ready";
  // The count stays at 3 while the streak drops to 2, which shows that the total alone is not
  // enough.
  core::AppStateTestAccess::vote(state).candidate_streak = 2;
  EXPECT_FALSE(state.transitioning());
  // Restores the ready candidate, so the last check can only turn false because listening stops.
  core::AppStateTestAccess::vote(state).candidate_streak = 3;
  core::AppStateTestAccess::listening(state) = false;
  EXPECT_FALSE(state.transitioning());
}

// The state keeps its history oldest first and only the snapshot reverses it: entries 1 and 2 come
// out as 2, 1, while history() still starts with 1.
TEST_F(SnapshotTest, ListsAreNewestFirst) {
  core::AppStateTestAccess::history(state).push_back(json::object{{"artist", "A"}, {"title", "1"}, {"id", 1}});
  core::AppStateTestAccess::history(state).push_back(json::object{{"artist", "B"}, {"title", "2"}, {"id", 2}});
  auto s = state.public_state();
  EXPECT_EQ(s["history"].as_array()[0].as_object().at("id"), 2);
  EXPECT_EQ(state.history().front().at("id"), 1);
}

TEST_F(SnapshotTest, ConnectionsFollowClients) {
  core::AppStateTestAccess::listening(state) = true;
  core::AppStateTestAccess::twitch(state)["connected"] = true;
  // The Discogs status comes from a bound callback, whereas the Twitch one is read from a field of
  // the state.
  state.bind_discogs_status([] { return json::object{{"connected", true}}; });
  EXPECT_EQ(state.connections(),
            json::parse(R"({"recognition":"Listening","discogs":"Connected","twitch":"Connected","obs":"Ready"})"));
}

// Fills the lists, the previous track and the bpm, so the text form is compared on real content
// and not on empty defaults. The umlaut and the quotes exercise encoding and escaping.
TEST_F(SnapshotTest, TextFormMatchesTheObject) {
  core::AppStateTestAccess::history(state).push_back(json::object{{"artist", "A"}, {"title", "1"}, {"id", 1}});
  core::AppStateTestAccess::saved_sets(state).push_back(std::make_shared<const boost::json::object>(json::object{{"id", 1}, {"name", "Set"}, {"tracks", json::array{}}}));
  core::AppStateTestAccess::previous_track(state) = json::object{{"artist", "Ä"}, {"title", "\"q\""}};
  core::AppStateTestAccess::readings(state).live_bpm = 120;
  core::AppStateTestAccess::readings(state).live_bpm_updated_at = clock.monotonic();
  auto text = state.public_state_text();
  EXPECT_EQ(json::parse(text), json::value(state.public_state()));
  // Needed besides the parsed comparison, which would accept the same members in another order.
  EXPECT_EQ(text, json::serialize(state.public_state())) << "same key order";
}
