// Ratcliff–Obershelp similarity of two short texts, as used to match recognised tracks
// against the vinyl library.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::core {

// The block searches of one comparison may cost this many times |a| × |b| character pairs.
inline constexpr std::size_t kSearchBudgetFactor = 3;

// Characters in the matching blocks: the longest common block (earliest in `a`, then
// earliest in `b` among equally long ones), then the same search left and right of it.
// Works on bytes; the track-key parts it is given are plain ASCII. Once the searches have
// cost kSearchBudgetFactor × |a| × |b| pairs the count found so far is returned (a lower
// bound); only texts built to defeat the search get there.
std::size_t matching_characters(std::string_view a, std::string_view b);

// 2 × matching characters / total characters; two empty texts give 1.
double similarity(std::string_view a, std::string_view b);

// An upper bound of similarity() from the lengths alone, for skipping hopeless pairs.
double similarity_bound(std::string_view a, std::string_view b);

}  // namespace corvane::core
