// Reading the recognition service's answers into a track.
#include <gtest/gtest.h>

#include "recognition/provider.hpp"
#include "unit/recognition/fixture_files.hpp"

namespace corvane::recognition {
namespace {

namespace json = boost::json;
using testing::read_json;
using testing::recognition_data;

// Checks how read_service_answer turns a JSON answer into a track object with artist, title and
// artwork, or into an empty optional when nothing was recognised. Recorded answers from the test
// data cover whole replies, and a table of small hand-written answers covers the rules for single
// fields. Results are compared as whole JSON objects, so an extra or missing key fails as well as
// a wrong value.
TEST(ServiceAnswer, ReadsTheRecordedAnswers) {
  auto match = read_service_answer(read_json(recognition_data("answers/match.json")));
  ASSERT_TRUE(match);
  EXPECT_EQ(*match, (json::object{{"artist", "Nachtfalter"},
                                  {"title", "Schwarzlicht"},
                                  {"artwork",
                                   "https://is1-ssl.mzstatic.com/image/thumb/Music116/v4/3a/9c/e1/"
                                   "3a9ce1f4-7b20-58d6-a0c3-5e91f2b7d846/4260437159274.jpg/400x400cc.jpg"}}));

  auto background = read_service_answer(read_json(recognition_data("answers/background-only.json")));
  ASSERT_TRUE(background);
  // The expected address is taken from the fixture itself, so the recording can be replaced
  // without editing this test.
  EXPECT_EQ(background->at("artwork"), read_json(recognition_data("answers/background-only.json"))
                                           .at("track").at("images").at("background"));

  EXPECT_FALSE(read_service_answer(read_json(recognition_data("answers/no-match.json"))));
  EXPECT_FALSE(read_service_answer(read_json(recognition_data("answers/no-match-without-retryms.json"))));
}

struct AnswerCase {
  const char* answer;
  // Empty text can mark "no match" because it is never valid JSON.
  const char* track;  // expected JSON, or "" for no match
};

// GoogleTest finds this by its name and shows the answer text for a failing case, rather than the
// raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.answer; }

class ServiceAnswerCases : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ServiceAnswerCases, FollowsTheFieldRules) {
  auto result = read_service_answer(json::parse(GetParam().answer).as_object());
  std::string expected = GetParam().track;
  if (expected.empty()) {
    // The message is evaluated only when the expectation fails, which is when result holds a
    // value, so the dereference never meets an empty optional.
    EXPECT_FALSE(result) << json::serialize(*result);
  } else {
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, json::parse(expected).as_object());
  }
}

// Two rows show the order of the steps: a subtitle of "" gives "Unknown artist", while "  " is not
// empty, escapes the fallback and is then trimmed to "". For artwork, an empty coverart gives way
// to coverarthq before background. If the candidates present are all empty the result is "",
// whereas null images give null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceAnswerCases,
    ::testing::Values(
        AnswerCase{R"({"matches": []})", ""}, AnswerCase{R"({"track": null})", ""}, AnswerCase{R"({"track": {}})", ""},
        // Fallback texts replace only missing, null or empty values; trimming comes after.
        AnswerCase{R"({"track": {"title": " T ", "subtitle": "", "images": null}})",
                   R"({"artist": "Unknown artist", "title": "T", "artwork": null})"},
        AnswerCase{R"({"track": {"title": null, "subtitle": "  "}})", R"({"artist": "", "title": "Unknown title", "artwork": null})"},
        AnswerCase{R"({"track": {"title": "T", "images": {"background": "bg"}}})",
                   R"({"artist": "Unknown artist", "title": "T", "artwork": "bg"})"},
        AnswerCase{R"({"track": {"subtitle": "A", "images": null}})", R"({"artist": "A", "title": "Unknown title", "artwork": null})"},
        AnswerCase{R"({"track": {"title": "T", "subtitle": "A", "images": {"coverart": "", "coverarthq": "hq", "background": "bg"}}})",
                   R"({"artist": "A", "title": "T", "artwork": "hq"})"},
        AnswerCase{R"({"track": {"title": "T", "subtitle": "A", "images": {"coverart": "", "background": ""}}})",
                   R"({"artist": "A", "title": "T", "artwork": ""})"}));

}  // namespace
}  // namespace corvane::recognition
