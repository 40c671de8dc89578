// The multipart/form-data reader: boundaries, parts in order with their raw bytes, and
// bodies that end too soon.
#include <gtest/gtest.h>

#include "server/multipart.hpp"

namespace corvane::server {
namespace {

// Feeds fixed headers and bodies to the form parser and compares what comes out. The boundary
// taken from a Content-Type header is the string the reader needs, without the two leading dashes,
// to cut a body into parts. read_all drains a reader until next() returns nothing, so damage
// anywhere in a body surfaces as an exception from the whole call. The last test calls next() by
// hand instead, to show that parts ahead of the damage are still delivered.
TEST(MultipartBoundary, FromTheContentType) {
  struct Case {
    const char* header;
    const char* boundary;
  };
  // The media type and parameter names match in any case, while the value keeps its own. Inside
  // quotes a semicolon does not end the value, and a backslash is dropped in favour of the
  // character after it.
  const Case accepted[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryx7", "----WebKitFormBoundaryx7"},
      {"Multipart/Form-Data;charset=utf-8;BOUNDARY=abc", "abc"},
      {"multipart/form-data; boundary=\"with; semicolon\"", "with; semicolon"},
      {"multipart/form-data; boundary=\"esc\\\"aped\"; x=y", "esc\"aped"},
  };
  for (const auto& c : accepted) EXPECT_EQ(multipart_boundary(c.header), c.boundary) << c.header;

  const char* refused[] = {
      "", "application/json", "multipart/mixed; boundary=abc", "multipart/form-data",
      "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\"",
      "multipart/form-data; boundary=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // 71
  };
  for (const char* header : refused) EXPECT_THROW(multipart_boundary(header), MultipartError) << header;
}

std::vector<MultipartPart> read_all(std::string_view body, std::string boundary = "b0und") {
  MultipartReader reader(body, std::move(boundary));
  std::vector<MultipartPart> parts;
  while (auto part = reader.next()) parts.push_back(*part);
  return parts;
}

TEST(MultipartReader, PartsInOrderWithRawBytes) {
  // Near misses of the delimiter that must stay data: a name cut short, a single dash, and the
  // name with no dashes. The explicit length 2 keeps the NUL byte, which would otherwise end the
  // literal at once.
  std::string binary = std::string("\x00\xff", 2) + "\r\n--b0un\r\n-b0und--\r\nb0und";
  std::string body = "preamble text\r\n--b0und\r\n"
                     "Content-Disposition: form-data; name=\"first\"\r\n\r\n"
                     "one\r\n--b0und  \r\n"
                     "content-disposition: form-data; name=logo; filename=\"a;b.png\"\r\n"
                     "Content-Type: image/png\r\n\r\n" +
                     binary + "\r\n--b0und\r\n\r\nno headers\r\n--b0und--\r\nepilogue";
  auto parts = read_all(body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "first");
  EXPECT_EQ(parts[0].data, "one");
  EXPECT_EQ(parts[1].name, "logo");
  EXPECT_EQ(parts[1].filename, "a;b.png");
  EXPECT_EQ(parts[1].content_type, "image/png");
  EXPECT_EQ(parts[1].data, binary);
  EXPECT_EQ(parts[2].name, "");
  EXPECT_EQ(parts[2].data, "no headers");

  // A closing delimiter alone is a valid form with no parts, unlike the empty body, which throws.
  EXPECT_TRUE(read_all("--b0und--").empty());
  // The line break before a delimiter belongs to the delimiter, so an empty part still has one
  // after its blank line.
  EXPECT_EQ(read_all("--b0und\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b0und--").at(0).data, "");
}

TEST(MultipartReader, MalformedBodiesThrow) {
  const char* bodies[] = {
      "",
      "no boundary anywhere",
      "--b0und",                                                       // ends after the delimiter
      "--b0und\r\nContent-Disposition: form-data; name=\"x\"",         // ends inside the headers
      "--b0und\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nda",  // a part with no end
      "--b0undjunk\r\n\r\nx\r\n--b0und--",                             // not a delimiter line
  };
  for (const char* body : bodies) EXPECT_THROW(read_all(body), MultipartError) << body;
}

TEST(MultipartReader, StopsWhereTheCallerStops) {
  // The part after the first is cut off, which a reader that stops early never sees.
  MultipartReader reader("--b0und\r\n\r\nfirst\r\n--b0und\r\nContent-Type: x", "b0und");
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "first");
  EXPECT_THROW(reader.next(), MultipartError);
}

}  // namespace
}  // namespace corvane::server
