// Case folding for the test programs built for other systems, where no ICU is at hand:
// ASCII letters only. The cases that fold other letters are skipped there, by name.
#include "util/case_fold.hpp"

namespace corvane::util {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string fold_case(std::string_view utf8) { return ascii_lower(utf8); }

}  // namespace corvane::util
