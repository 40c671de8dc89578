// JSON helpers shared by every subsystem: whole numbers, truthiness, text fields, output.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

namespace json = boost::json;

// A JSON number (fraction dropped toward zero) or text holding a decimal whole number
// (optionally signed, surrounding white space allowed). Anything else gives nothing.
std::optional<std::int64_t> whole_number(const json::value& value);

// false, null, 0, empty text, empty array and empty object are false; all else is true.
bool truthy(const json::value& value);

// The member as trimmed text: missing or null is empty, other scalars are written as JSON.
std::string text_field(const json::object& object, std::string_view key);

// The member as text without trimming (same conversions as text_field).
std::string as_text(const json::value& value);

// ASCII white space (space, tab, LF, CR, FF, VT).
bool is_space(char c);

// ASCII white space removed at both ends.
std::string trim(std::string_view text);

// Count of Unicode code points in UTF-8 text.
std::size_t code_points(std::string_view utf8);

// The first `count` code points of UTF-8 text.
std::string first_code_points(std::string_view utf8, std::size_t count);

bool is_valid_utf8(std::string_view text);

// Indented by two spaces per level, non-ASCII text written as UTF-8, keys in stored order.
std::string pretty_json(const json::value& value);
// The same appended to `out` for a value nested `depth` levels deep, so that a document can
// be written piece by piece without being assembled first.
void append_pretty_json(std::string& out, const json::value& value, int depth);
void append_pretty_json(std::string& out, const json::object& object, int depth);
// A line break and the indentation of `depth`.
void append_indent(std::string& out, int depth);
// `text` as a JSON string: quotes, backslashes and control characters escaped, the rest
// (UTF-8 included) as it is, as Boost.JSON writes it.
void append_json_string(std::string& out, std::string_view text);

// Appends the text of the value `serializer` was last reset to.
void drain_serializer(json::serializer& serializer, std::string& out);

// A copy that the data file can always hold and read back: containers nested more than
// `levels` deep become null, and so do numbers that are not finite (JSON has no text for
// them; a parsed 1e400 is infinite).
json::value storable(const json::value& value, int levels);

// Member lookup that yields null for a missing key.
const json::value& member(const json::object& object, std::string_view key);

}  // namespace corvane::util
