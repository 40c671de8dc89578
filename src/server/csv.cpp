// CSV text as RFC 4180 writes it, and the track-list downloads.
#include "server/csv.hpp"

#include <charconv>

#include "util/json_util.hpp"

namespace corvane::server {

namespace {

// Turns JSON track entries into a CSV download and set names into file names for it. Each value
// becomes plain text first, then passes the formula guard and the quoting, and is joined into rows
// below a fixed heading row. The file name helpers work apart from the rows and reduce a set's
// name to a small ASCII alphabet.
std::string cell_text(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return {};
    case json::kind::string: return std::string(value.get_string());
    case json::kind::int64: return std::to_string(value.get_int64());
    case json::kind::uint64: return std::to_string(value.get_uint64());
    case json::kind::double_: {
      char buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 stays "0.1", whatever the locale.
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
      return ec == std::errc{} ? std::string(buffer, end) : json::serialize(value);
    }
    default: return json::serialize(value);
  }
}

bool safe_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// A spreadsheet takes a cell that begins with one of these for a formula: "=HYPERLINK(…)"
// set as a title from chat would run in the DJ's spreadsheet.
bool looks_like_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

std::string csv_cell(std::string_view text) {
  // A leading apostrophe makes spreadsheets show the rest as text.
  std::string guarded = looks_like_formula(text) ? "'" + std::string(text) : std::string(text);
  // Quoting looks at the guarded text, so the apostrophe lands inside the quotes: =A1,B1 becomes
  // "'=A1,B1".
  if (guarded.find_first_of(",\"\r\n") == std::string::npos) return guarded;
  std::string out;
  out.reserve(guarded.size() + 2);
  out.push_back('"');
  for (char c : guarded) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void append_csv_row(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += csv_cell(cells[i]);
  }
  out += "\r\n";
}

// The pointers are dereferenced unchecked, so none may be null; the file name goes between quotes
// unescaped and must hold no quote itself.
Response csv_response(const std::vector<const json::object*>& entries, std::string_view file_name) {
  std::string text;
  append_csv_row(text, {"Time identified", "Artist", "Track", "Source"});
  for (const json::object* entry : entries) {
    append_csv_row(text, {cell_text(util::member(*entry, "identified_at")), cell_text(util::member(*entry, "artist")),
                          cell_text(util::member(*entry, "title")), cell_text(util::member(*entry, "source"))});
  }
  Response response{200, "text/csv; charset=utf-8", std::move(text), {}};
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(file_name) + "\"");
  return response;
}

std::string saved_set_file_name(std::string_view set_name) { return saved_set_file_stem(set_name) + ".csv"; }

std::string saved_set_file_stem(std::string_view set_name) {
  std::string part;
  bool in_run = false;
  // This goes byte by byte, so a multi-byte UTF-8 letter is one run of replaced bytes and gives a
  // single dash.
  for (char c : set_name) {
    if (safe_name_char(c)) {
      part.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      in_run = false;
    } else if (!in_run) {
      // Only replaced characters are merged; dashes in the name itself are kept, so "a - b"
      // becomes "a---b".
      part.push_back('-');
      in_run = true;
    }
  }
  // Dashes at both ends are cut: "Friday Night!" gives "friday-night-" and then "friday-night".
  auto first = part.find_first_not_of('-');
  part = first == std::string::npos ? std::string() : part.substr(first, part.find_last_not_of('-') - first + 1);
  if (part.empty()) part = "saved-set";
  return "corvane-live-" + part;
}

}  // namespace corvane::server
