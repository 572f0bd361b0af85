/*
 * Converts Unix nanoseconds to local calendar time and appends it as RFC 3339 or as the plain log
 * prefix. Both writers call ToLocal, which splits the time into seconds and nanoseconds and reuses
 * the calendar fields of the last minute looked up on the same thread. That cache is the one piece
 * of state kept between calls, and being per thread it needs no lock.
 */
#include "log/local_time.h"

#include <time.h>

namespace pelorn::log {
namespace {

struct MinuteCache {
  bool valid = false;
  int64_t minute_start = 0;  // Unix seconds
  struct tm tm {};
};

// Writes the last two decimal digits of a non-negative v, with a leading zero if needed.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendYear(std::string& out, int year) {
  if (year < 0) {
    out += '-';
    year = -year;
  }
  if (year >= 10000) {
    out += std::to_string(year);
    return;
  }
  // At least four digits: 987 gives "09" and "87".
  append2(out, year / 100);
  append2(out, year % 100);
}

}  // namespace

LocalTime ToLocal(int64_t unix_ns) {
  int64_t secs = unix_ns / 1'000'000'000;
  int64_t nanos = unix_ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 are moved down: -1 ns becomes second -1
  // with 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  int64_t minute_start = secs / 60 * 60;
  // The same rounding down for minutes: second -1 belongs to the minute starting at -60, which
  // makes its tm_sec 59.
  if (secs < minute_start) minute_start -= 60;

  // Zone rules change only on whole minutes, as long as the offset itself is whole minutes, so
  // one localtime_r per thread and minute is enough.
  thread_local MinuteCache cache;
  struct tm tm;
  if (cache.valid && cache.minute_start == minute_start) {
    tm = cache.tm;
    tm.tm_sec = static_cast<int>(secs - minute_start);
  } else {
    const time_t t = static_cast<time_t>(secs);
    localtime_r(&t, &tm);
    // Cached only if the local second equals the second within the Unix minute, because a later
    // hit replaces nothing but tm_sec.
    if (tm.tm_gmtoff % 60 == 0 && tm.tm_sec == secs - minute_start) {
      cache.valid = true;
      cache.minute_start = minute_start;
      cache.tm = tm;
    } else {
      cache.valid = false;
    }
  }
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec, static_cast<int>(nanos), tm.tm_gmtoff};
}

namespace {

// Both forms write the date and the time of day the same way, only their separators differ.
void appendDateTime(std::string& out, const LocalTime& lt, char date_sep, char between) {
  appendYear(out, lt.year);
  out += date_sep;
  append2(out, lt.month);
  out += date_sep;
  append2(out, lt.day);
  out += between;
  append2(out, lt.hour);
  out += ':';
  append2(out, lt.minute);
  out += ':';
  append2(out, lt.second);
}

}  // namespace

void AppendRfc3339(std::string& out, int64_t unix_ns, int fraction_digits) {
  const LocalTime lt = ToLocal(unix_ns);
  appendDateTime(out, lt, '-', 'T');
  if (fraction_digits != 0) {
    char digits[9];
    int v = lt.nanos;
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = fraction_digits;
    if (n < 0 || n > 9) {
      // With -1 the trailing zeros go: 5000000 ns gives ".005", and a whole second gives no point
      // at all. A fixed count keeps its zeros.
      n = 9;
      while (n > 0 && digits[n - 1] == '0') --n;
    }
    if (n > 0) {
      out += '.';
      out.append(digits, static_cast<std::size_t>(n));
    }
  }
  if (lt.offset == 0) {
    out += 'Z';
    return;
  }
  long off = lt.offset / 60;
  out += off < 0 ? '-' : '+';
  // The sign is already written, so the division and remainder work on the magnitude: -12600 s is
  // -210 minutes, giving "-03:30".
  if (off < 0) off = -off;
  append2(out, static_cast<int>(off / 60));
  out += ':';
  append2(out, static_cast<int>(off % 60));
}

void AppendLogDateTime(std::string& out, int64_t unix_ns) {
  appendDateTime(out, ToLocal(unix_ns), '/', ' ');
}

}  // namespace pelorn::log
