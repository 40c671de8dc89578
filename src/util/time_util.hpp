// UTC and local time texts in the forms the program writes.
#pragma once

#include <chrono>
#include <string>

namespace corvane::util {

using SystemTime = std::chrono::system_clock::time_point;

// YYYY-MM-DDTHH:MM:SS.ffffff+00:00
std::string iso_utc(SystemTime time);

// YYYY-MM-DD HH:MM:SS,mmm in local time, as log lines carry it.
std::string local_log_time(SystemTime time);

// YYYY-MM-DD in local time.
std::string local_date(SystemTime time);

}  // namespace corvane::util
