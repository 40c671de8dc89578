// JSON helpers shared by every subsystem.
#include "util/json_util.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane::util {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

namespace {

// The sign is taken off by hand because from_chars accepts no "+", and no "-" for an unsigned
// type. A second sign therefore fails, as in "+-5", and so do trailing characters and digits too
// large for 64 bits.
std::optional<std::int64_t> parse_whole_text(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  // Subtracting while still unsigned avoids signed overflow for the lowest value, whose magnitude
  // has no positive int64 counterpart.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Indented JSON written straight into the output: strings and whole numbers by hand (the
// data file holds tens of thousands), other numbers through one reused serializer.
class PrettyWriter {
 public:
  // Keeps a reference, so the string must outlive the writer.
  explicit PrettyWriter(std::string& out) : out_(out) {}

  // `depth` is the level the value itself sits on. Its first character goes wherever the output
  // stands now; only the lines after it are indented, so a caller places the value first.
  void write(const json::value& value, int depth) {
    switch (value.kind()) {
      case json::kind::object:
        write(value.get_object(), depth);
        return;
      case json::kind::array:
        write(value.get_array(), depth);
        return;
      case json::kind::string:
        append_json_string(out_, value.get_string());
        return;
      case json::kind::int64:
        append_number(value.get_int64());
        return;
      case json::kind::uint64:
        append_number(value.get_uint64());
        return;
      case json::kind::bool_:
        out_ += value.get_bool() ? "true" : "false";
        return;
      case json::kind::null:
        out_ += "null";
        return;
      case json::kind::double_:
        // The serializer keeps a pointer to the value, so it is drained at once, while the value
        // is certainly alive.
        serializer_.reset(&value);
        drain_serializer(serializer_, out_);
        return;
    }
  }

  // Entries go one level deeper than the braces: {"a":1} at depth 0 becomes "{", a new line with
  // two spaces and "a": 1, then "}" on its own line. An empty object stays on one line as "{}".
  void write(const json::object& object, int depth) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& entry : object) {
      if (!first) out_.push_back(',');
      first = false;
      append_indent(out_, depth + 1);
      append_json_string(out_, entry.key());
      out_ += ": ";
      write(entry.value(), depth + 1);
    }
    append_indent(out_, depth);
    out_.push_back('}');
  }

  void write(const json::array& array, int depth) {
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : array) {
      if (!first) out_.push_back(',');
      first = false;
      append_indent(out_, depth + 1);
      write(item, depth + 1);
    }
    append_indent(out_, depth);
    out_.push_back(']');
  }

 private:
  template <typename Number>
  void append_number(Number number) {
    // The longest 64-bit numbers take 20 characters, sign included, so the conversion cannot run
    // out of room and its error code needs no check. to_chars writes no terminator, hence the
    // append by end pointer.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, result.ptr);
  }

  std::string& out_;
  json::serializer serializer_;
};

}  // namespace

void drain_serializer(json::serializer& serializer, std::string& out) {
  char buffer[16384];
  while (!serializer.done()) {
    // Each chunk may lie in `buffer`, which the next read overwrites, so it is copied out before
    // the loop goes on.
    auto chunk = serializer.read(buffer, sizeof buffer);
    out.append(chunk.data(), chunk.size());
  }
}

std::optional<std::int64_t> whole_number(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return value.get_int64();
    case json::kind::uint64:
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(value.get_uint64());
    case json::kind::double_: {
      double d = value.get_double();
      // The limit lies just under 2^63 (about 9.223e18), because casting a double outside the
      // int64 range is undefined. The few whole doubles between the two are refused as well.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case json::kind::string:
      return parse_whole_text(value.get_string());
    default:
      return std::nullopt;
  }
}

// Text is judged by length alone, so "0" and "false" are true. Negative zero is false, and NaN is
// true because it differs from 0.0.
bool truthy(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::int64:
      return value.get_int64() != 0;
    case json::kind::uint64:
      return value.get_uint64() != 0;
    case json::kind::double_:
      return value.get_double() != 0.0;
    case json::kind::string:
      return !value.get_string().empty();
    case json::kind::array:
      return !value.get_array().empty();
    case json::kind::object:
      return !value.get_object().empty();
  }
  return false;
}

// A string comes back without quotes or escapes; arrays and objects come back as their JSON text.
std::string as_text(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_null()) return {};
  return json::serialize(value);
}

std::string text_field(const json::object& object, std::string_view key) {
  return trim(as_text(member(object, key)));
}

std::string trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so "é" with its two bytes counts
// once. The text is not checked for validity.
std::size_t code_points(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string first_code_points(std::string_view utf8, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      // Cuts where the next code point would start, so none is split: in "aéb" they start at bytes
      // 0, 1 and 3, and a count of 2 keeps bytes 0 to 2. A count beyond the text returns all of
      // it.
      if (seen == count) return std::string(utf8.substr(0, i));
      ++seen;
    }
  }
  return std::string(utf8);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte; a sequence cut off by the end of the
    // text is invalid.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs 1, 2 or 3 continuation bytes. A lower result is an overlong
    // form: C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused too.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string pretty_json(const json::value& value) {
  std::string out;
  PrettyWriter(out).write(value, 0);
  return out;
}

// Each container uses up one level, and one met with none left becomes null: with `levels` 1,
// [[1], 2] becomes [null, 2]. This also bounds the recursion. Scalars need no level.
json::value storable(const json::value& value, int levels) {
  switch (value.kind()) {
    case json::kind::double_:
      return std::isfinite(value.get_double()) ? value : json::value(nullptr);
    case json::kind::array: {
      if (levels <= 0) return nullptr;
      json::array out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) out.push_back(storable(item, levels - 1));
      return out;
    }
    case json::kind::object: {
      if (levels <= 0) return nullptr;
      json::object out;
      for (const auto& item : value.get_object()) out[item.key()] = storable(item.value(), levels - 1);
      return out;
    }
    default:
      return value;
  }
}

void append_pretty_json(std::string& out, const json::value& value, int depth) { PrettyWriter(out).write(value, depth); }

void append_pretty_json(std::string& out, const json::object& object, int depth) {
  PrettyWriter(out).write(object, depth);
}

void append_indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not yet written. Plain characters are copied in one piece when an escape or
  // the end comes: for a"b, "a" is written at the quote and "b" after the loop.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out.push_back('"');
}

const json::value& member(const json::object& object, std::string_view key) {
  // Static, so the reference returned for a missing key stays valid after the call. A found
  // member's reference lasts only as long as the object keeps that entry in place.
  static const json::value null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : it->value();
}

}  // namespace corvane::util
