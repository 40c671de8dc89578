// Ids, counters and names kept within what the data file's reader takes back, so that what
// the program writes it reads at the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::core {

// Ids and counters stay where every JSON reader holds them exactly and `+ 1` cannot
// overflow: a counter up to 2^53, an id below it (so the counter after it is still readable).
inline constexpr std::int64_t LARGEST_COUNTER = std::int64_t{1} << 53;
inline constexpr std::int64_t LARGEST_ID = LARGEST_COUNTER - 1;

// The counter's next id; the counter moves on but never past its bound. A counter at the
// bound (only a damaged or hand-edited file gets there) gives the largest id not `taken`,
// so nothing is written that the reader refuses and no two ids in one list are the same.
std::int64_t take_id(std::int64_t& counter, const std::function<bool(std::int64_t)>& taken);

// A name within `count` code points and without blanks at either end. Cut first, then
// trimmed: a cut after the trim may end in a blank that the next reading trims away.
std::string bounded_name(std::string_view utf8, std::size_t count);

}  // namespace corvane::core
