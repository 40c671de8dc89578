// The obs-websocket authentication string against known vectors, and request identifiers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "obs/obs_auth.hpp"

namespace corvane::obs {
namespace {

// Checks two helpers for talking to OBS. Authentication strings computed from a password, salt and
// challenge must equal those stored in a JSON test file; if that file is absent, parsing the empty
// text throws and the test fails. Random identifiers are checked for their form and for repeats.
TEST(ObsAuthentication, MatchesTheKnownVectors) {
  std::ifstream in(std::string(CORVANE_TEST_DATA) + "/obs/auth-vector.json");
  std::stringstream text;
  text << in.rdbuf();
  auto vectors = boost::json::parse(text.str()).at("vectors").as_array();
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& item : vectors) {
    const auto& v = item.as_object();
    EXPECT_EQ(obs_authentication(v.at("password").as_string(), v.at("salt").as_string(), v.at("challenge").as_string()),
              v.at("authentication").as_string())
        << v.at("name").as_string();
  }
}

TEST(RandomUuid, IsVersionFourInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = random_uuid_v4();
    // The group after the version digit starts with 8, 9, a or b because its top two bits are
    // fixed at 10.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace corvane::obs
