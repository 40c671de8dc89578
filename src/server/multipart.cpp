// multipart/form-data reading (RFC 7578 on the delimiters of RFC 2046).
#include "server/multipart.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "util/case_fold.hpp"

namespace corvane::server {

namespace {

// Splits a multipart body held in memory into its parts without copying their contents.
// multipart_boundary takes the boundary from the Content-Type header, and a reader built from it
// and the body yields one part per call of next() until the closing delimiter. Both rely on
// parse_header_value, for the Content-Type and for a part's Content-Disposition. Between parts
// position_ stands just past the last delimiter, where the next call picks up. The body has to
// outlive the reader and its parts, which hold views into it.
constexpr std::size_t kMaxBoundary = 70;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

struct HeaderValue {
  std::string value;  // the part before the first ";", trimmed
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  // The first of several parameters with the same name wins, and a missing one reads the same as
  // an empty one. The name has to be passed in lower case.
  std::string param(std::string_view name) const {
    for (const auto& [key, text] : params) {
      if (key == name) return text;
    }
    return {};
  }
};

// `value; name=token; name="quoted \" text"`: quoted texts may hold ";".
HeaderValue parse_header_value(std::string_view text) {
  HeaderValue out;
  std::size_t i = text.find(';');
  out.value = std::string(trim_blanks(text.substr(0, i)));
  // At the top of each round i is on a ";" or is npos. For `form-data; name="a;b"` it starts at 9,
  // and the quoted branch steps over the inner ";", so one parameter comes out.
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ";"
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t name_end = i;
    while (name_end < text.size() && text[name_end] != '=' && text[name_end] != ';') ++name_end;
    std::string name = util::ascii_lower(trim_blanks(text.substr(i, name_end - i)));
    i = name_end;
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && is_blank(text[i])) ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') {
          // The backslash is dropped and the next character taken as it is, so `"a\"b"` gives a"b
          // instead of ending at the inner quote.
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          value.push_back(text[i++]);
        }
        if (i < text.size()) ++i;  // closing quote
        i = text.find(';', i);
      } else {
        std::size_t end = text.find(';', i);
        value = std::string(trim_blanks(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
        i = end;
      }
    } else if (i >= text.size()) {
      i = std::string_view::npos;
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
  HeaderValue header = parse_header_value(content_type);
  if (util::ascii_lower(header.value) != "multipart/form-data") {
    throw MultipartError("The upload is not multipart form data");
  }
  // Only the type was compared in lower case; the boundary keeps its case because next() matches
  // delimiters byte for byte.
  std::string boundary = header.param("boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundary ||
      boundary.find_first_of("\r\n") != std::string::npos) {
    throw MultipartError("The multipart form data has no usable boundary");
  }
  return boundary;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + boundary) {}

std::optional<MultipartPart> MultipartReader::next() {
  if (finished_) return std::nullopt;
  if (!started_) {
    // The first delimiter may open the body without the CRLF; anything before it is preamble.
    std::string_view opening = std::string_view(delimiter_).substr(2);
    if (body_.starts_with(opening)) {
      // With the boundary "abc" the delimiter has 7 characters and this opening 5, so reading goes
      // on at 5.
      position_ = opening.size();
    } else {
      auto found = body_.find(delimiter_);
      if (found == std::string_view::npos) throw MultipartError("The multipart form data has no opening boundary");
      position_ = found + delimiter_.size();
    }
    started_ = true;
  }

  // After a delimiter: "--" closes the body, otherwise optional blanks and a line end.
  if (body_.substr(position_, 2) == "--") {
    finished_ = true;
    return std::nullopt;
  }
  while (position_ < body_.size() && is_blank(body_[position_])) ++position_;
  // Near the end substr returns fewer than two characters, so a cut-off body fails here too. So
  // does a boundary line that goes on with other text, such as "--abcd" for the boundary "abc".
  if (body_.substr(position_, 2) != "\r\n") throw MultipartError("The multipart form data ends inside a boundary line");
  position_ += 2;

  MultipartPart part;
  for (;;) {
    auto line_end = body_.find("\r\n", position_);
    if (line_end == std::string_view::npos) throw MultipartError("The multipart form data ends inside part headers");
    std::string_view line = body_.substr(position_, line_end - position_);
    position_ = line_end + 2;
    if (line.empty()) break;
    auto colon = line.find(':');
    // A line without a colon is skipped, not refused; only an empty line ends the headers.
    if (colon == std::string_view::npos) continue;
    std::string name = util::ascii_lower(trim_blanks(line.substr(0, colon)));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (name == "content-disposition") {
      HeaderValue disposition = parse_header_value(value);
      part.name = disposition.param("name");
      part.filename = disposition.param("filename");
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }

  // The line end before the delimiter belongs to the delimiter, not to the data. For an empty part
  // the match is at position_ itself, which gives a view of length 0.
  auto end = body_.find(delimiter_, position_);
  if (end == std::string_view::npos) throw MultipartError("A part of the multipart form data has no end");
  part.data = body_.substr(position_, end - position_);
  position_ = end + delimiter_.size();
  return part;
}

}  // namespace corvane::server
