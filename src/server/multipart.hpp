// multipart/form-data: the boundary from the Content-Type header and the parts in order,
// their contents as the raw bytes between the delimiters.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::server {

// The body is not multipart form data, or not well formed. Not a refusal the DJ can act
// on: it ends the request with the generic failure answer.
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data" Content-Type; throws MultipartError for any
// other type or a missing or unusable boundary.
std::string multipart_boundary(std::string_view content_type);

struct MultipartPart {
  std::string name;      // the form field name of Content-Disposition
  std::string filename;  // empty when none was given
  std::string content_type;
  std::string_view data;  // a view into the body handed to the reader
};

// Reads the parts one at a time, so a caller that stops early never looks at the rest.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary);

  // The next part, or nothing after the closing delimiter. Throws MultipartError when the
  // body ends inside a part or its headers, or lacks the opening delimiter.
  std::optional<MultipartPart> next();

 private:
  std::string_view body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::size_t position_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace corvane::server
