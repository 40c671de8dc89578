// Full Unicode case folding through ICU.
#include "util/case_fold.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corvane::util {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string fold_case(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {  // the common case needs no ICU round trip
    out = ascii_lower(utf8);
    return out;
  }
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  text.toUTF8String(out);
  return out;
}

}  // namespace corvane::util
