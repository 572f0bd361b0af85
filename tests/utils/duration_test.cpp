/*
 * Runs ParseDuration over one table whose rows expect either a count of nanoseconds or a complete
 * error text. The rows cover signs, fractions, repeated and unordered units, and both ends of the
 * 64-bit range with values just past them.
 */
#include "utils/duration.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace pelorn::utils {
namespace {

struct Case {
  std::string_view in;
  // Ignored in rows that expect an error, where it is written as 0.
  int64_t want_ns;            // when `err` is empty
  std::string_view err = {};  // the whole error text
};

// Each expectation was taken from Go's time.ParseDuration.
constexpr int64_t kS = 1'000'000'000;
// Units add up in any order: 3m2h is 180 + 7200 = 7380 s. Fractions below a nanosecond are
// dropped, yet 0.3333333333333333333h must give a full 1200 s, although cutting the exact product
// would fall one nanosecond short. The limit is 2^63 - 1 ns, about 9223372036.85 s: 2562047h is
// 9223369200 s and fits, 2562048h is 9223372800 s and doesn't. A single 0 needs no unit, but 00
// does.
const Case kCases[] = {
    {"0", 0},
    {"+0", 0},
    {"-0", 0},
    {"0s", 0},
    {"0.0s", 0},
    {"90s", 90 * kS},
    {"1m30s", 90 * kS},
    {"1.5m", 90 * kS},
    {"2h", 7200 * kS},
    {"1h2m3.5s", 3723 * kS + kS / 2},
    {"1h1h", 7200 * kS},
    {"3m2h", 7380 * kS},
    {".5s", kS / 2},
    {"5.s", 5 * kS},
    {"+5s", 5 * kS},
    {"-1m", -60 * kS},
    {"-1.5h", -5400 * kS},
    {"1ns", 1},
    {"1us", 1000},
    {"1\xC2\xB5s", 1000},  // micro sign
    {"1\xCE\xBCs", 1000},  // Greek mu
    {"100ms", 100'000'000},
    {"1.0000000001s", kS},
    {"0.3333333333333333333h", 1200 * kS},
    {"1.00000000000000000000000000000001h", 3600 * kS},
    {"2562047h", 9223369200000000000},
    {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
    {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
    {"", 0, R"(time: invalid duration "")"},
    {"-", 0, R"(time: invalid duration "-")"},
    {"s", 0, R"(time: invalid duration "s")"},
    {".s", 0, R"(time: invalid duration ".s")"},
    {"-.s", 0, R"(time: invalid duration "-.s")"},
    {"60", 0, R"(time: missing unit in duration "60")"},
    {"00", 0, R"(time: missing unit in duration "00")"},
    {"1.5", 0, R"(time: missing unit in duration "1.5")"},
    {"1s2", 0, R"(time: missing unit in duration "1s2")"},
    {"2 s", 0, R"(time: unknown unit " s" in duration "2 s")"},
    {"1x", 0, R"(time: unknown unit "x" in duration "1x")"},
    {"1e3s", 0, R"(time: unknown unit "e" in duration "1e3s")"},
    {"1\"s", 0, R"(time: unknown unit "\"s" in duration "1\"s")"},
    {"\xff", 0, R"(time: invalid duration "\xff")"},
    {"9223372036854775808ns", 0, R"(time: invalid duration "9223372036854775808ns")"},
    {"2562048h", 0, R"(time: invalid duration "2562048h")"},
    {"12345678901234567890123ns", 0, R"(time: invalid duration "12345678901234567890123ns")"},
};

TEST(ParseDuration, MatchesGo) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // The error column decides, because 0 is also a valid result.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->count(), c.want_ns);
    } else {
      ASSERT_FALSE(got.has_value()) << got->count();
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace pelorn::utils
