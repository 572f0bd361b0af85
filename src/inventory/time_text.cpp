/*
 * Converts between Unix seconds and calendar text in both directions. Formatting splits the
 * seconds into date and time with integer arithmetic and prints the parts. Parsing first tells a
 * bare number from an RFC 3339 text, then checks the latter at fixed positions and lets chrono's
 * calendar judge the date. All refusals return the same error, which leaves the parameter's name
 * and value for the caller to add.
 */
#include "inventory/time_text.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace pelorn::inventory {

namespace {

using std::chrono::sys_days;

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The first and last second of years 0001..9999.
constexpr int64_t kMinSeconds = -62135596800;
constexpr int64_t kMaxSeconds = 253402300799;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civil(int64_t t) {
  int64_t d = t / 86400;
  int64_t s = t % 86400;
  // Division truncates toward zero, so a time before 1970 has to be moved back into its own day:
  // -1 gives day 0 and second -1, which becomes day -1 and second 86399.
  if (s < 0) {
    s += 86400;
    --d;
  }
  // Howard Hinnant's days-to-civil: exact over the whole int64 day range that matters here.
  const int64_t z = d + 719468;
  // Years are counted from 1 March here, which puts the leap day last. For t = 1772366400, d is
  // 20513, z 739981, era 5, doe 9496, yoe 26, doy 0 and mp 0, which gives 1 March 2026.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<unsigned>(s / 3600),
          static_cast<unsigned>(s / 60 % 60),
          static_cast<unsigned>(s % 60)};
}

std::string format(int64_t t, const char* pattern) {
  const Civil c = civil(t);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, pattern, static_cast<long long>(c.year), c.month,
                              c.day, c.hour, c.minute, c.second);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

const Error kWant(
    "want an RFC 3339 time such as \"2026-03-01T12:00:00Z\" or \"2026-03-01T13:00:00+01:00\", "
    "or Unix seconds");

// Exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!IsAsciiDigit(s[i])) return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRfc3339(int64_t t) { return format(t, "%04lld-%02u-%02uT%02u:%02u:%02uZ"); }

std::string FormatStamp(int64_t t) { return format(t, "%04lld%02u%02uT%02u%02u%02uZ"); }

Result<int64_t> ParseTime(std::string_view s) {
  // A bare date such as "2026-03-01" also takes this branch and is refused, while "2026" is read
  // as 2026 seconds, 1970-01-01T00:33:46Z.
  if (!s.empty() && (IsAsciiDigit(s[0]) || s[0] == '-') && s.find_first_of("T:t") == s.npos) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < kMinSeconds || v > kMaxSeconds) {
      return kWant;
    }
    return v;
  }
  unsigned year, month, day, hour, minute, second;
  // The length test has to come before the single characters are read; digits() checks its own
  // bounds, s[4] does not.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return kWant;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && IsAsciiDigit(s[pos])) ++pos;
    if (pos == start) return kWant;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return kWant;
    }
    // The cast comes before the sign, since -1 times an unsigned value would wrap. An offset east
    // of UTC is positive and is subtracted at the end, so 13:00:00+01:00 becomes 12:00:00Z.
    offset = (s[pos] == '-' ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return kWant;
  }
  if (pos != s.size() || year < 1) return kWant;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(month), std::chrono::day(day)};
  // ok() refuses a date such as 30 February before it is converted to days. A leap second written
  // as 60 is refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return kWant;
  const int64_t date = sys_days(ymd).time_since_epoch().count();
  return date * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace pelorn::inventory
