/*
 * Checks the step from an event's time text to seconds since 1970. parseRfc3339 returns either the
 * seconds or an error that describes what broke; convertEventTime accepts the same format, marks
 * times up to the epoch as null, and replaces unreadable or far-future times with the current time
 * plus a warning. A LogCapture behind a debug-level logger shows both that a warning was written
 * and that good input wrote nothing.
 */
#include "server/handler/event_time.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace pelorn::handler {
namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ParseRfc3339, AcceptsTheStrictFormOnly) {
  constexpr int64_t kT = 1726462379;  // 2024-09-16T04:52:59Z
  // The kT rows are all one instant: 14:52:59+10:00, and 23:22:59-05:30 on the day before, both
  // come to 04:52:59Z. Fractions, after a point or a comma, are dropped rather than rounded, so
  // .999999999 keeps the same second. Days are checked against the calendar, so 29 February passes
  // in 2024 and fails in 2023, and second 60 is refused. T and Z must be upper case, and no blank
  // may surround the text.
  const struct {
    std::string_view in;
    // Empty means refused; a plain number could not say so, since -1 is a valid result for the
    // second before the epoch.
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-09-16T04:52:59Z", kT},
      {"2024-09-16T04:52:59.123456Z", kT},
      {"2024-09-16T04:52:59.999999999Z", kT},
      {"2024-09-16T04:52:59,5Z", kT},
      {"2024-09-16T14:52:59+10:00", kT},
      {"2024-09-15T23:22:59-05:30", kT},
      {"2024-09-16T04:52:59.3101747+00:00", kT},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", {}},
      {"2024-04-31T00:00:00Z", {}},
      {"2024-13-01T00:00:00Z", {}},
      {"2024-00-01T00:00:00Z", {}},
      {"2024-01-00T00:00:00Z", {}},
      {"2024-09-16T24:00:00Z", {}},
      {"2024-09-16T23:60:00Z", {}},
      {"2024-09-16T23:59:60Z", {}},
      {"2024-09-16T04:52:59+24:00", {}},
      {"2024-09-16T04:52:59+10:60", {}},
      {"2024-09-16 04:52:59", {}},
      {"2024-09-16 04:52:59Z", {}},
      {"2024-09-16t04:52:59Z", {}},
      {"2024-09-16T04:52:59z", {}},
      {"2024-09-16T04:52:59", {}},
      {"2024-09-16T04:52:59.Z", {}},
      {"2024-09-16T04:52:59+1000", {}},
      {"2024-09-16T04:52:59+10:0", {}},
      {"2024-09-16T04:52Z", {}},
      {"2024-9-16T04:52:59Z", {}},
      {"02024-09-16T04:52:59Z", {}},
      {"2024-09-16T04:52:59Z ", {}},
      {" 2024-09-16T04:52:59Z", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = parseRfc3339(c.in);
    // error() is read only in the failed state, and the ASSERT stops a mismatch before the
    // dereferences below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "parsed" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ParseRfc3339, ErrorNamesTheTextAndWhereItBroke) {
  const auto got = parseRfc3339("2024-09-16 04:52:59");
  ASSERT_FALSE(got.has_value());
  // A layout mismatch quotes the rest of the text from the point of failure and the layout element
  // expected there; a month out of range gets the shorter message checked last.
  EXPECT_EQ(got.error().Text(),
            R"(parsing time "2024-09-16 04:52:59" as "2006-01-02T15:04:05Z07:00": cannot parse )"
            R"(" 04:52:59" as "T")");
  EXPECT_EQ(parseRfc3339("").error().Text(),
            R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")");
  EXPECT_EQ(parseRfc3339("2024-13-01T00:00:00Z").error().Text(),
            R"(parsing time "2024-13-01T00:00:00Z": month out of range)");
}

TEST(ConvertEventTime, NullWhenNotAfterTheEpoch) {
  testing::LogCapture lines;
  log::Logger logger(log::Level::kDebug, log::Logger::Format::kText, lines.Writer());
  EXPECT_EQ(convertEventTime("2024-09-16T04:52:59.123456Z", logger),
            (queries::NullableInt64{1726462379, true}));
  // The epoch itself is null too, and Int64 still carries the parsed seconds: 365 days earlier is
  // -31536000.
  EXPECT_EQ(convertEventTime("1970-01-01T00:00:00Z", logger), (queries::NullableInt64{0, false}));
  EXPECT_EQ(convertEventTime("1969-01-01T00:00:00Z", logger),
            (queries::NullableInt64{-31536000, false}));
  EXPECT_TRUE(lines.Lines().empty());
}

TEST(ConvertEventTime, BadTextTakesTheCurrentTimeWithAWarning) {
  for (std::string_view text : {"", "2024-09-16 04:52:59"}) {
    SCOPED_TRACE(text);
    testing::LogCapture lines;
    log::Logger logger(log::Level::kDebug, log::Logger::Format::kText, lines.Writer());
    const int64_t before = nowSeconds();
    const queries::NullableInt64 got = convertEventTime(text, logger);
    const int64_t after = nowSeconds();
    EXPECT_TRUE(got.Valid);
    // The replacement time is read from the clock during the call, so readings taken just before
    // and after bound it.
    EXPECT_GE(got.Int64, before);
    EXPECT_LE(got.Int64, after);
    const auto warned = lines.WithMsg("unable to convert cloud event time to timestamp");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("error=\"parsing time \\\"" + std::string(text) + "\\\""),
              std::string::npos)
        << warned[0];
  }
}

// A time from the future would never grow a day old: more than a few minutes ahead of the clock
// it counts as a bad time; a sender's clock a little ahead is believed.
TEST(ConvertEventTime, FarFutureTakesTheCurrentTimeWithAWarning) {
  const auto utc = [](int64_t seconds) {
    const std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  };
  const int64_t now = nowSeconds();
  // The limit is 300 seconds, as the 5m0s in the message says; 60 and 600 lie far enough from it
  // that a slow run does not flip a row. The last row's offset moves the instant to 23:58:59Z on
  // the first day of year 10000, past the four-digit years.
  const struct {
    std::string in;
    bool kept;
  } cases[] = {
      {utc(now + 60), true},
      {utc(now + 10 * 60), false},
      {"9999-12-31T23:59:59Z", false},
      {"9999-12-31T23:59:59.999-23:59", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    testing::LogCapture lines;
    log::Logger logger(log::Level::kDebug, log::Logger::Format::kText, lines.Writer());
    const int64_t before = nowSeconds();
    const queries::NullableInt64 got = convertEventTime(c.in, logger);
    const int64_t after = nowSeconds();
    const auto warned = lines.WithMsg("unable to convert cloud event time to timestamp");
    ASSERT_TRUE(got.Valid);
    if (c.kept) {
      // A believed future time is kept as sent, not cut back to now.
      EXPECT_EQ(got.Int64, *parseRfc3339(c.in));
      EXPECT_TRUE(lines.Lines().empty());
      continue;
    }
    EXPECT_GE(got.Int64, before);
    EXPECT_LE(got.Int64, after);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("error=\"event time \\\"" + c.in +
                             "\\\" is more than 5m0s ahead of the clock\""),
              std::string::npos)
        << warned[0];
  }
}

}  // namespace
}  // namespace pelorn::handler
