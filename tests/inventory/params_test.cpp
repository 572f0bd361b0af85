/*
 * Checks the text layer under the read routes: times, query strings, filters and CSV fields. A
 * query goes through a parse that decodes it, then through takers that each claim a parameter and
 * judge its value, and last through a check for names nobody claimed. That order matters, because
 * a leftover can only be told once the known names are taken. The filter tests also go the other
 * way, writing filters back as a query and comparing keys.
 */
#include "inventory/params.h"

#include <gtest/gtest.h>

#include "inventory/csv.h"
#include "inventory/time_text.h"

namespace pelorn::inventory {
namespace {

TEST(TimeText, ParsesBothFormsToTheSameSecond) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"1772366400", 1772366400},
      {"0", 0},
      {"-86400", -86400},
      {"2026-03-01T12:00:00Z", 1772366400},
      {"2026-03-01t12:00:00z", 1772366400},
      {"2026-03-01T13:30:00+01:30", 1772366400},
      {"2026-03-01T07:00:00-05:00", 1772366400},
      {"2026-03-01T12:00:00.999Z", 1772366400},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"0001-01-01T00:00:00Z", -62135596800},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    // The assertion stops the test here on a refusal, so *t below is read only when a value
    // exists. The message, with its error text, is evaluated only on failure.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

// Near misses of the two accepted forms: 2026 is no leap year, an offset needs two hour digits, a
// dot needs digits after it, and twenty nines do not fit in 64 bits.
TEST(TimeText, RefusesWhatIsNeitherForm) {
  for (const char* text :
       {"", "abc", "12x", "2026-03-01", "2026-03-01T12:00:00", "2026-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T12:60:00Z",
        "2026-03-01T12:00:60Z", "2026-03-01T12:00:00+1:00", "2026-03-01T12:00:00Z ",
        "2026-03-01T12:00:00.Z", "0000-01-01T00:00:00Z", "99999999999999999999", "+5"}) {
    EXPECT_FALSE(ParseTime(text).has_value()) << text;
  }
}

TEST(TimeText, FormatsInUtcAndRoundTrips) {
  EXPECT_EQ(FormatRfc3339(1772366400), "2026-03-01T12:00:00Z");
  // One second before the epoch must fall on the previous day; division that truncates toward zero
  // would put it on 1970-01-01.
  EXPECT_EQ(FormatRfc3339(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatStamp(1772366400), "20260301T120000Z");
  // The values sit on calendar edges: the epoch, 2000-02-29 (a leap century), the last second of
  // February 2100 (not a leap year) and the first second of year 1.
  for (int64_t t : {int64_t{0}, int64_t{951782400}, int64_t{4107542399}, int64_t{-62135596800}}) {
    EXPECT_EQ(*ParseTime(FormatRfc3339(t)), t) << t;
  }
}

TEST(Params, DecodesAndRefusesRepeatsAndLeftovers) {
  auto p = Params::Parse("q=a%25b%20c&cluster=c%2F1&&x&as_of=2026-03-01T13:00:00+01:00");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // Escapes are decoded once: %25b gives "%b", which is not read as another escape.
  EXPECT_EQ(p->Take("q"), "a%b c");
  EXPECT_EQ(*TakeTime(*p, "as_of", 0), 1772366400);
  EXPECT_EQ(p->Take("cluster"), "c/1");
  EXPECT_EQ(p->Take("missing"), std::nullopt);
  // Must come after the takes above. The empty piece between the two ampersands is skipped, while
  // the bare "x" counts as a name and is the only one left.
  EXPECT_EQ(p->CheckAllTaken().error().Text(), "unknown parameter \"x\"");

  EXPECT_EQ(Params::Parse("a=1&a=2").error().Text(), "parameter \"a\": given more than once");
  EXPECT_FALSE(Params::Parse("a=%zz").has_value());
}

TEST(Params, ErrorsNameTheParameter) {
  const struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"as_of=yesterday", "parameter \"as_of\": want an RFC 3339 time"},
      {"limit=0", "parameter \"limit\": want a whole number from 1 to 10000, got \"0\""},
      {"limit=5x", "parameter \"limit\": want a whole number"},
      {"power=maybe", "parameter \"power\": want on or off, got \"maybe\""},
      {"template=1", "parameter \"template\": want true or false, got \"1\""},
      {"state=gone", "parameter \"state\": want present, deleted or all, got \"gone\""},
      {"vcenter=", "parameter \"vcenter\": must not be empty"},
      {"folder=/", "parameter \"folder\": want a folder path or name"},
  };
  for (const auto& c : cases) {
    auto p = Params::Parse(c.query);
    ASSERT_TRUE(p.has_value());
    // The takers run in a fixed order and the first failure is returned. Each query holds one bad
    // parameter, so the takers before the one at fault see nothing wrong.
    Status st = [&]() -> Status {
      if (auto t = TakeTime(*p, "as_of", 0); !t) return t.error();
      if (auto n = TakeInt(*p, "limit", 1, 10000, 500); !n) return n.error();
      if (auto f = TakeFilters(*p); !f) return f.error();
      return Ok();
    }();
    ASSERT_FALSE(st) << c.query;
    // rfind with position 0 matches only at the start, so a case may leave out the tail of the
    // message, as "limit=5x" does.
    EXPECT_EQ(st.error().Text().rfind(c.want, 0), 0u) << st.error().Text();
  }
}

// The key must keep field borders apart: "x;" alone and "x" followed by a set but empty datacenter
// could read the same if values were merely joined with semicolons.
TEST(Params, FilterKeysDifferWhenTheFiltersDo) {
  Filters a, b;
  a.vcenter = "x;";
  b.vcenter = "x";
  b.datacenter = "";
  EXPECT_NE(a.Key(), b.Key());
  b = a;
  EXPECT_EQ(a.Key(), b.Key());
  b.state = State::kAll;
  EXPECT_NE(a.Key(), b.Key());
}

TEST(Params, FormQueryAsABrowserSendsIt) {
  auto p = Params::ParseForm(
      "q=web+01&cluster=&folder&as_of=2026-03-01T13%3A00%3A00%2B01%3A00&"
      "vcenter=a%2Bb");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Take("q"), "web 01");
  EXPECT_FALSE(p->Has("cluster")) << "an untouched field is no choice";
  EXPECT_FALSE(p->Has("folder"));
  EXPECT_EQ(p->Take("as_of"), "2026-03-01T13:00:00+01:00");
  EXPECT_EQ(p->Take("vcenter"), "a+b");
  // The blank "cluster" and "folder" were dropped while parsing, so they do not count as leftovers
  // here.
  EXPECT_TRUE(p->CheckAllTaken().has_value());
  // The API's own parse keeps a plus and refuses the empty filter.
  auto api = Params::Parse("q=web+01&cluster=");
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->Take("q"), "web+01");
  EXPECT_FALSE(TakeFilters(*api).has_value());
}

TEST(Params, FiltersWrittenAsAQueryReadBackTheSame) {
  auto p = Params::Parse(
      "vcenter=vc%201&datacenter=D%26C&cluster=c%2Bl&resource_pool=rp&folder=%2Fa%2Fb&q=%3Cx%3E"
      "&power=off&template=true&state=all");
  ASSERT_TRUE(p.has_value());
  auto f = TakeFilters(*p);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  std::string query;
  AppendFilters(query, *f);
  // Comparing the text works because the input already has the field order and the escaping that
  // AppendFilters writes, down to %2F for a slash.
  EXPECT_EQ(query,
            "vcenter=vc%201&datacenter=D%26C&cluster=c%2Bl&resource_pool=rp&folder=%2Fa%2Fb&"
            "q=%3Cx%3E&power=off&template=true&state=all");
  auto again = Params::Parse(query);
  ASSERT_TRUE(again.has_value());
  auto g = TakeFilters(*again);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Key(), f->Key());
  std::string none;
  AppendFilters(none, Filters{});
  EXPECT_EQ(none, "") << "the defaults are left out";
  std::string one = "a=1";
  // A space must become %20 and not a plus, since Params::Parse keeps a plus as it is. The
  // ampersand is added because the string already holds a parameter.
  AppendQuery(one, "b", "x y~_.-");
  EXPECT_EQ(one, "a=1&b=x%20y~_.-");
}

// A comma, a quote, a line feed or a carriage return forces quoting, and an inner quote is
// doubled. An empty field writes nothing, not a pair of quotes.
TEST(Csv, QuotesOnlyWhatMustBeQuoted) {
  const struct {
    const char* field;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsvField(out, c.field);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace pelorn::inventory
