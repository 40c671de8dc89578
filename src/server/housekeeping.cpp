// Pieces of the housekeeping routes that do not need a server.
#include "server/housekeeping.hpp"

#include <boost/json.hpp>

#include "util/json_util.hpp"
#include "util/time_util.hpp"

namespace corvane::server {

// Names a backup after the local date and splits a dotted version into numbers, so that versions
// can be compared piece by piece rather than as text.
std::string backup_file_name(std::chrono::system_clock::time_point now) {
  return "corvane-live-backup-" + util::local_date(now) + ".json";
}

std::optional<std::vector<std::int64_t>> version_pieces(std::string_view version) {
  std::vector<std::int64_t> pieces;
  std::size_t start = 0;
  for (;;) {
    auto end = version.find('.', start);
    // For the last piece end is npos, and substr cuts the oversized count at the end of the text.
    auto piece = util::whole_number(boost::json::value(version.substr(start, end - start)));
    if (!piece) return std::nullopt;
    pieces.push_back(*piece);
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace corvane::server
