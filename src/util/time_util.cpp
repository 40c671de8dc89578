// UTC and local time texts in the forms the program writes.
#include "util/time_util.hpp"

#include <cstdio>
#include <ctime>

#include "platform/process_info.hpp"

namespace corvane::util {

namespace {

struct Split {
  std::tm tm{};
  long long micros = 0;
};

// Splits a time into calendar fields and the microseconds left over, which std::tm cannot hold.
Split split(SystemTime time, bool local) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // floor, unlike duration_cast, rounds down before 1970 too, so the remainder is never negative:
  // -0.25 s becomes second -1 plus 750000 microseconds.
  auto secs = floor<seconds>(since);
  Split out;
  out.micros = duration_cast<microseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  out.tm = local ? platform::local_time(t) : platform::utc_time(t);
  return out;
}

}  // namespace

std::string iso_utc(SystemTime time) {
  auto s = split(time, false);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The padding to six digits
  // matters: 5000 microseconds must read .005000.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", s.tm.tm_year + 1900,
                s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.micros);
  return buf;
}

std::string local_log_time(SystemTime time) {
  auto s = split(time, true);
  char buf[64];
  // The division truncates, so 999999 microseconds give 999 and never carry into the next second.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03lld", s.tm.tm_year + 1900,
                s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec,
                s.micros / 1000);
  return buf;
}

std::string local_date(SystemTime time) {
  auto s = split(time, true);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday);
  return buf;
}

}  // namespace corvane::util
