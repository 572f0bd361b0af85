/*
 * Converts duration text to signed nanoseconds by eating number and unit pairs from the front of a
 * view and adding them to an unsigned total. leadingInt and leadingFraction read the digits and
 * advance the view, and unitOf supplies the factor. The sign is applied last, because the negative
 * range reaches one nanosecond further than the positive one.
 */
#include "utils/duration.h"

#include <cstdint>
#include <string>

#include "log/format.h"

namespace pelorn::utils {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

std::string quote(std::string_view s) { return log::Quote(s, log::QuoteStyle::kAsciiBytes); }

Error invalid(std::string_view orig) { return Error("time: invalid duration " + quote(orig)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading [0-9]*; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checked before multiplying: the largest x let through is 922337203685477580, and ten times
    // that plus 9 still fits in uint64.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading [0-9]* of a fraction; past the precision of uint64 digits are consumed and
// dropped rather than refused.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Keeps walking so that surplus digits are consumed and do not get read as the start of the
    // unit.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with digits that were kept, so x / scale remains the fraction: ".25" gives 25 and
    // 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // U+00B5, U+03BC
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  // Zero marks an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit, also as "+0" or "-0"; "00" goes on to the missing unit
  // error.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid(orig);
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);
    const std::size_t before_int = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid(orig);
    // Tells digits by the consumed length, since a value of 0 could mean "0" or no digits at all.
    const bool pre = before_int != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      leadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid(orig);  // ".s", "-.s"

    // The unit runs to the next digit or dot, so "1h30m" splits after "h", while a blank becomes
    // part of the unit and makes it unknown.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return Error("time: missing unit in duration " + quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitOf(u);
    if (unit == 0) {
      return Error("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    }
    // Dividing the limit avoids a product that wraps: for hours, v may be at most 2562047.
    if (v > kLimit / unit) return invalid(orig);
    v *= unit;
    // For "1.5h", f is 5 and scale 10, so 5 * 3.6e11 = 1.8e12 is added to 3.6e12.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid(orig);
    }
    d += v;
    if (d > kLimit) return invalid(orig);
  }
  // Negated while unsigned, because a total of exactly 2^63 is valid here but has no positive
  // int64 form.
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(0 - d)};
  if (d > kLimit - 1) return invalid(orig);
  return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

}  // namespace pelorn::utils
