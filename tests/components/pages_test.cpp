/*
 * Checks complete pages and the small formatters behind them: the layout's title, navigation and
 * body, the escaping of untrusted text wherever a page puts it, and the wording of ages and sizes.
 * Page tests fill a plain struct, render it to a string through one helper and search the result.
 * They share a markup-laden string and its expected escaped form.
 */
#include <string>

#include <gtest/gtest.h>

#include "components/core/layout.h"
#include "components/views/events.h"
#include "components/views/summary.h"
#include "support/test_support.h"

namespace pelorn::views {
namespace {

// Contains all five characters that get escaped. kEscaped is its result written out by hand, so a
// change to one needs the same change in the other.
constexpr char kHostile[] = "<img src=x onerror=\"alert(1)\">&'";
constexpr char kEscaped[] = "&lt;img src=x onerror=&#34;alert(1)&#34;&gt;&amp;&#39;";

// Uses EXPECT because the ASSERT macros return without a value and can't be used in a function
// that returns a string. After a failure the text written so far is still returned.
std::string render(const components::Component& c) {
  std::string out;
  EXPECT_TRUE(c.Render(Context::Background(), out).has_value());
  return out;
}

TEST(PagesLayout, MarksTheCurrentPageAndEscapesTheTitle) {
  // The title is plain text and gets escaped, while the body is a component whose markup goes in
  // as it is.
  const std::string out = render(core::Page(
      kHostile, core::Nav::Usage, components::Component([](const Context&, std::string& o) {
        o += "<p>body</p>";
        return Ok();
      })));
  EXPECT_NE(out.find(std::string("<title>") + kEscaped + " \xC2\xB7 Pelorn</title>"),
            std::string::npos);
  EXPECT_NE(out.find("<a href=\"/usage\" aria-current=\"page\">Usage</a>"), std::string::npos);
  // Searches again from one past the first match. The check before it has already shown that a
  // first match exists.
  EXPECT_EQ(out.find("aria-current", out.find("aria-current") + 1), std::string::npos)
      << "one page marked";
  // The last entry is two joined literals, so it requires the body to sit directly inside <main>.
  for (const char* link :
       {"href=\"/\"", "href=\"/inventory\"", "href=\"/summary\"", "href=\"/events\"",
        "src=\"/assets/js/chart.umd.min.js\"", "src=\"/assets/js/pages.js\"",
        "<main class=\"pl-main\" id=\"main\">"
        "<p>body</p></main>"}) {
    EXPECT_NE(out.find(link), std::string::npos) << link;
  }
  EXPECT_EQ(out.find("<img"), std::string::npos);
}

TEST(PagesEscaping, AHostileVmNameStaysText) {
  EventsPage events_page;
  events_page.rows.push_back({"2020-02-11T21:29:54Z", 90, kHostile, kHostile, kHostile, kHostile});
  events_page.total = 1;
  events_page.next_href = std::string("/events?cursor=") + kHostile;
  const std::string events = render(Events(events_page));

  SummaryPage summary_page;
  summary_page.form.group_by = "cluster";
  summary_page.form.q = kHostile;
  summary_page.as_of_text = "2026-03-01T12:00:00Z";
  SummaryGroup group;
  group.label = kHostile;
  group.href = std::string("/inventory?cluster=") + kHostile;
  summary_page.groups.push_back(group);
  // The JSON ends up in a double-quoted attribute, so its own quotes must be escaped too, not just
  // those of the label.
  summary_page.chart_json = std::string("{\"labels\":[\"") + kHostile + "\"]}";
  summary_page.csv_href = "/api/summary?a=1&format=csv";
  summary_page.xlsx_href = "/api/summary?a=1&format=xlsx";
  const std::string summary = render(Summary(summary_page));
  for (const std::string& out : {events, summary}) {
    EXPECT_EQ(out.find("<img"), std::string::npos) << out;
    // The raw quote matters here: the word onerror may appear as text, but only followed by &#34;.
    EXPECT_EQ(out.find("onerror=\""), std::string::npos) << out;
    EXPECT_NE(out.find(kEscaped), std::string::npos) << out;
  }
  EXPECT_NE(events.find(std::string("<td>") + kEscaped + "</td>"), std::string::npos);
  EXPECT_NE(summary.find(std::string("value=\"") + kEscaped + "\""), std::string::npos)
      << "the search box";
  EXPECT_NE(summary.find(std::string("data-chart=\"{&#34;labels&#34;:[&#34;") + kEscaped),
            std::string::npos)
      << "the chart's JSON, inside its attribute";
  EXPECT_NE(summary.find("href=\"/api/summary?a=1&amp;format=csv\""), std::string::npos);
}

TEST(PagesText, AgesAndSizes) {
  // Values sit on both sides of each unit change. The remainder is cut, not rounded: 3599 s is "59
  // min". 190800 s is 2 * 86400 + 5 * 3600, hence "2 d 5 h". Negative ages count as zero.
  const struct {
    int64_t seconds;
    const char* text;
  } ages[] = {
      {-5, "0 s"},        {0, "0 s"},          {59, "59 s"},          {60, "1 min"},
      {3599, "59 min"},   {3600, "1 h 0 min"}, {11520, "3 h 12 min"}, {86399, "23 h 59 min"},
      {86400, "1 d 0 h"}, {190800, "2 d 5 h"}};
  for (const auto& a : ages) EXPECT_EQ(FormatAge(a.seconds), a.text) << a.seconds;
  // At most two decimals, without trailing zeros: 1/3 gives "0.33", and 1000.004 rounds to "1000".
  const struct {
    double gib;
    const char* text;
  } sizes[] = {{0, "0"}, {4, "4"}, {1.5, "1.5"}, {1.0 / 3, "0.33"}, {1000.004, "1000"}};
  for (const auto& s : sizes) EXPECT_EQ(FormatGiB(s.gib), s.text) << s.gib;
}

}  // namespace
}  // namespace pelorn::views
