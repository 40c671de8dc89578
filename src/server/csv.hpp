// CSV text as RFC 4180 writes it (quoted only where needed, CRLF after every row) and the
// track-list downloads built from it.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"

namespace corvane::server {

// The cell as written: in double quotes, inner quotes doubled, only when it holds a
// comma, a double quote, a carriage return or a line feed. A cell beginning with "=", "+",
// "-", "@", a tab or a carriage return gets a leading apostrophe, so that spreadsheets
// take it as text rather than a formula.
std::string csv_cell(std::string_view text);

// Appends one row, ended by CRLF, to `out`.
void append_csv_row(std::string& out, const std::vector<std::string>& cells);

// A track list as a CSV download: time identified, artist, track and source, one row per
// entry in the given order, sent as the attachment `file_name`.
Response csv_response(const std::vector<const json::object*>& entries, std::string_view file_name);

// "corvane-live-<name part>.csv": the name reduced to lower-case ASCII letters, digits,
// "_" and "-", so it is safe inside a header; "saved-set" when nothing is left.
std::string saved_set_file_name(std::string_view set_name);
// The same name without its extension, for the set's other downloads.
std::string saved_set_file_stem(std::string_view set_name);

}  // namespace corvane::server
