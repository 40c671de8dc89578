// Whole numbers, truthiness and the indented output the data file uses.
#include <gtest/gtest.h>

#include "util/json_util.hpp"

namespace json = boost::json;
using corvane::util::pretty_json;
using corvane::util::truthy;
using corvane::util::whole_number;

// Feeds parsed JSON text to the three helpers, so the values have the kinds the parser really
// produces. A value that is no whole number comes back as an empty optional, which keeps it
// distinct from a real 0.
TEST(WholeNumber, AcceptsNumbersAndDecimalText) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  // A JSON number loses its fraction towards zero, so -12.7 gives -12 and not -13. Text is
  // stricter: outer spaces and a sign are accepted, a fraction or an exponent is not, so 1e3 gives
  // 1000 but "1e3" gives nothing.
  const Case cases[] = {
      {"12", 12},      {"12.7", 12},   {"-12.7", -12}, {"\"12\"", 12}, {"\" -7 \"", -7},
      {"\"+3\"", 3},   {"\"12.5\"", {}}, {"\"abc\"", {}}, {"\"\"", {}},  {"null", {}},
      {"true", {}},    {"[]", {}},     {"{}", {}},     {"1e3", 1000},  {"\"1e3\"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_number(json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(Truthy, FalseOnlyForEmptyAndZeroValues) {
  for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(truthy(json::parse(falsy))) << falsy;
  }
  // Content is not looked into: a string holding one space and an array holding one zero both
  // count as true.
  for (const char* true_value : {"true", "1", "-1", "\" \"", "[0]", "{\"a\":0}"}) {
    EXPECT_TRUE(truthy(json::parse(true_value))) << true_value;
  }
}

TEST(PrettyJson, TwoSpacesKeyOrderAndUtf8AsIs) {
  json::value v = json::parse(R"({"zeta":1,"alpha":[true,{}],"title":"Straße","e":[]})");
  EXPECT_EQ(pretty_json(v),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    {}\n  ],\n  \"title\": \"Straße\",\n  \"e\": []\n}");
}
