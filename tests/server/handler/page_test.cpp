/*
 * Checks how takePageTime reads a time parameter: a date-time without a zone counts as UTC, an
 * offset is applied, plain epoch seconds pass through, and an empty query gives the caller's
 * fallback. Text it cannot read as a time gives an error naming the parameter.
 */
#include "server/handler/page.h"

#include <gtest/gtest.h>

namespace pelorn::handler {
namespace {

TEST(PageTime, ThePickersFormsAreUtcBesideTheApis) {
  const struct {
    const char* query;
    int64_t want;
  } cases[] = {
      {"", 7},  // the fallback
      {"as_of=2026-03-01T12%3A00", 1772366400},
      {"as_of=2026-03-01T12%3A00%3A05", 1772366405},
      {"as_of=2026-03-01T12%3A00%3A00Z", 1772366400},
      {"as_of=2026-03-01T13%3A00%3A00%2B01%3A00", 1772366400},
      {"as_of=1772366400", 1772366400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = inventory::Params::ParseForm(c.query);
    ASSERT_TRUE(p.has_value());
    auto t = takePageTime(*p, "as_of", 7);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(*t, c.want);
  }
  for (const char* bad : {"as_of=2026-03-01", "as_of=2026-03-01T25%3A00", "as_of=noon"}) {
    SCOPED_TRACE(bad);
    auto p = inventory::Params::ParseForm(bad);
    ASSERT_TRUE(p.has_value());
    auto t = takePageTime(*p, "as_of", 7);
    ASSERT_FALSE(t.has_value());
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(t.error().Text().rfind("parameter \"as_of\": ", 0), 0u) << t.error().Text();
  }
  EXPECT_EQ(pickerTime(1772366405), "2026-03-01T12:00:05");
}

}  // namespace
}  // namespace pelorn::handler
