// Local calendar time for the log channels, with the zone lookup cached per thread and minute.
#pragma once

#include <cstdint>
#include <string>

namespace pelorn::log {

struct LocalTime {
  int year, month, day, hour, minute, second;  // month 1-12
  int nanos;
  long offset;  // seconds east of UTC
};

LocalTime ToLocal(int64_t unix_ns);

// RFC 3339: `fraction_digits` > 0 gives exactly that many truncated digits, -1 up to nine with
// trailing zeros dropped, 0 none. A zero offset is written "Z".
void AppendRfc3339(std::string& out, int64_t unix_ns, int fraction_digits);
// "2024/09/16 14:52:59", the prefix of the plain and fallback lines.
void AppendLogDateTime(std::string& out, int64_t unix_ns);

}  // namespace pelorn::log
