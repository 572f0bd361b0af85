/*
 * Turns the time text of an event into Unix seconds and settles what is stored when that text is
 * unusable. The parser eats its input from the left: each step checks the front of the remaining
 * text and cuts it off, or records an error that ends the run. Calendar and clock ranges are
 * checked only once the whole text has matched, so a malformed text is reported as such before a
 * month of 13 is. The conversion on top does not fail: it logs the reason and falls back to the
 * current time.
 */
#include "server/handler/event_time.h"

#include <chrono>
#include <optional>
#include <string>

#include "log/format.h"

namespace pelorn::handler {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts the leap day last: 2024-02-29 becomes day 365 of
  // year 2023, and no later month has to know about leap years.
  y -= m <= 2;
  // Integer division rounds toward zero, so a negative year is shifted first to round down:
  // January of year 0 has y = -1, which gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01: that date has era 4 and doe 135080, and 4 * 146097 + 135080
  // is exactly 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes the table directly, so `m` must be 1 to 12; Run checks the month before it asks for
  // the day's limit.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<int64_t> Run() {
    int year, month, day, hour, minute, second;
    // The chain stops at the first step that fails, leaving the later numbers unset; that is fine
    // only because this branch returns before they are read.
    if (!digits(4, "2006", year) || !lit('-', "-") || !digits(2, "01", month) || !lit('-', "-") ||
        !digits(2, "02", day) || !lit('T', "T") || !digits(2, "15", hour) || !lit(':', ":") ||
        !digits(2, "04", minute) || !lit(':', ":") || !digits(2, "05", second)) {
      return *error_;
    }
    // A fraction of a second is accepted and dropped.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigit(rest_[1])) {
      rest_.remove_prefix(1);
      while (!rest_.empty() && isDigit(rest_[0])) rest_.remove_prefix(1);
    }
    // A dot or comma with no digit behind it has not been consumed, so it fails the zone check
    // below.
    int64_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      int oh, om;
      // Kept from the sign on, so the error quotes the whole offset: for "+0x:00" the failing step
      // alone would quote "0x:00".
      const std::string_view zone = rest_;
      if (rest_.empty() || (rest_[0] != '+' && rest_[0] != '-')) return cannotParse("Z07:00");
      const int sign = rest_[0] == '-' ? -1 : 1;
      rest_.remove_prefix(1);
      if (!digits(2, "Z07:00", oh) || !lit(':', "Z07:00") || !digits(2, "Z07:00", om)) {
        error_ = cannot(zone, "Z07:00");
        return *error_;
      }
      if (oh >= 24 || om >= 60) return rangeError("time zone offset");
      // The offset is local time minus UTC, hence subtracted at the end: 12:00:00+02:00 has offset
      // 7200 and yields 10:00:00Z.
      offset = sign * (oh * 3600 + om * 60);
    }
    if (!rest_.empty()) {
      return Error("parsing time " + quote(text_) + ": extra text: " + quote(rest_));
    }
    if (month < 1 || month > 12) return rangeError("month");
    if (day < 1 || day > daysIn(year, month)) return rangeError("day");
    if (hour > 23) return rangeError("hour");
    if (minute > 59) return rangeError("minute");
    // A leap second written as 60 is refused.
    if (second > 59) return rangeError("second");
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second - offset;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  static std::string quote(std::string_view s) { return log::Quote(s, log::QuoteStyle::kVerbatim); }
  Error cannot(std::string_view at, std::string_view element) const {
    return Error("parsing time " + quote(text_) + " as \"" + std::string(kLayout) +
                 "\": cannot parse " + quote(at) + " as \"" + std::string(element) + "\"");
  }
  Error cannotParse(std::string_view element) {
    error_ = cannot(rest_, element);
    return *error_;
  }
  Error rangeError(std::string_view what) const {
    return Error("parsing time " + quote(text_) + ": " + std::string(what) + " out of range");
  }

  // Takes exactly `n` digits. On failure `rest_` has not moved, so the error quotes the field from
  // its start, not from the offending character.
  bool digits(std::size_t n, std::string_view element, int& out) {
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= rest_.size() || !isDigit(rest_[i])) {
        cannotParse(element);
        return false;
      }
      out = out * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return true;
  }
  bool lit(char c, std::string_view element) {
    if (rest_.empty() || rest_[0] != c) {
      cannotParse(element);
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }

  std::string_view text_;
  std::string_view rest_;
  std::optional<Error> error_;
};

}  // namespace

Result<int64_t> parseRfc3339(std::string_view text) { return Parser(text).Run(); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

queries::NullableInt64 convertEventTime(std::string_view text, log::Logger& logger) {
  // Read once, so the limit and the fallback use the same moment. The limit itself still passes:
  // 300 seconds ahead is kept, 301 is replaced by the current time.
  const int64_t now = unixNow();
  auto parsed = parseRfc3339(text);
  // An event from the future is never a day old, so the job would retry it on every run
  // forever; a clock a little ahead on the sender's side is still believed.
  if (parsed && *parsed > now + kMaxEventTimeAhead.count()) {
    parsed = Error("event time " + log::Quote(text) + " is more than " +
                   log::FormatDuration(kMaxEventTimeAhead) + " ahead of the clock");
  }
  if (!parsed) {
    logger.Warn("unable to convert cloud event time to timestamp", "error", parsed.error());
  }
  const int64_t seconds = parsed ? *parsed : now;
  // A text that parses to the epoch or earlier is not replaced by the clock: 1969-12-31T23:59:59Z
  // gives -1 and is marked NULL without a warning.
  return queries::NullableInt64{seconds, seconds > 0};
}

}  // namespace pelorn::handler
