/*
 * Checks the HTML that page components append to a string: character escaping, the status page
 * with and without activity, the head with its versioned stylesheet, and what happens when
 * rendering fails. Each test builds a component from plain values, calls Render with a Context and
 * a std::string, then looks at the returned Status and the text separately. Some compare the
 * complete document, others search it for fragments, so a markup change can break one kind and not
 * the other. The tests share no state.
 */
#include <string>

#include <gtest/gtest.h>

#include "components/component.h"
#include "components/core/footer.h"
#include "components/core/header.h"
#include "components/views/index.h"
#include "support/test_support.h"

namespace pelorn::components {
namespace {

// Quotes come out as the numeric references &#39; and &#34;, while &, < and > use their named
// forms. The page tests expect these exact spellings.
TEST(PageEscapeHtml, FiveCharactersOnly) {
  EXPECT_EQ(EscapeHtml("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
  // The two bytes \xC3\xA9 are one UTF-8 letter. Bytes outside ASCII must pass through unchanged,
  // as must the slash, equals sign and backtick.
  EXPECT_EQ(EscapeHtml("plain / text = ok; \xC3\xA9 `x`"), "plain / text = ok; \xC3\xA9 `x`");
  // Escaping is not idempotent: the ampersand of an existing entity is escaped again. A value must
  // therefore be escaped exactly once on its way to the page.
  EXPECT_EQ(EscapeHtml("&amp;"), "&amp;amp;");
}

// Compares every byte, so a change of attribute order, class or spacing fails here. No activity is
// passed, which pins the texts for missing facts, such as "none yet" and "No reconciliation yet."
TEST(StatusPageIndex, TheWholeDocumentOnOneLine) {
  std::string out;
  // Only AgedOut is set. The pending count keeps its default and must print as "unknown", not as
  // 0.
  ASSERT_OK(views::Index({"2024-09-16T14:52:59Z", "abc123", "g++ 12.2.0, libstdc++ 20230528"},
                         {.AgedOut = 3})
                .Render(Context::Background(), out));
  EXPECT_EQ(out,
            "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
            "<meta name=\"description\" content=\"Pelorn API endpoint\"><title>Pelorn API</title>"
            "<script src=\"/assets/js/user@example.com\"></script>"
            "<link href=\"/assets/css/output@dev.css\" rel=\"stylesheet\"></head>"
            "<body class=\"flex flex-col min-h-screen\">"
            "<nav class=\"pl-nav\" aria-label=\"Pages\"><a class=\"pl-brand\" href=\"/\">Pelorn</a>"
            "<ul><li><a href=\"/\" aria-current=\"page\">Status</a></li>"
            "<li><a href=\"/inventory\">Inventory</a></li><li><a href=\"/summary\">Summary</a></li>"
            "<li><a href=\"/usage\">Usage</a></li><li><a href=\"/events\">Events</a></li></ul>"
            "</nav><main class=\"flex-grow\"><div>"
            "<h1 class=\"text-5xl font-bold\">Build Information</h1>"
            "<p class=\"mt-4\"><strong>Build Time:</strong> 2024-09-16T14:52:59Z</p>"
            "<p class=\"mt-4\"><strong>SHA1 Version:</strong> abc123</p>"
            "<p class=\"mt-4\"><strong>Runtime Version:</strong> g++ 12.2.0, libstdc++ "
            "20230528</p>"
            "<h2 class=\"mt-4 font-bold\">Events and the job</h2>"
            "<p class=\"mt-4\"><strong>Events pending:</strong> unknown</p>"
            "<p class=\"mt-4\"><strong>Events aged out unprocessed:</strong> 3</p>"
            "<p class=\"mt-4\"><strong>Last job run:</strong> none yet</p>"
            "<h2 class=\"mt-4 font-bold\">vCenters</h2>"
            "<p class=\"mt-4\">No vCenter logged in to yet.</p>"
            "<h2 class=\"mt-4 font-bold\">Reconciliation</h2>"
            "<p class=\"mt-4\">No reconciliation yet.</p>"
            "<h2 class=\"mt-4 font-bold\">Database</h2>"
            "<p class=\"mt-4\"><strong>Database size:</strong> unknown</p></div></main>"
            "<footer class=\"fixed p-1 bottom-0 bg-gray-100 w-full border-t\">"
            "<div class=\"rounded-lg p-4 text-xs italic text-gray-700 text-center\">"
            "\xC2\xA9 2024 Pelorn. All rights reserved.</div></footer></body></html>");
}

// Every fact of a running service, each where a reader looks for it; texts from a vCenter (a
// host, an error) stay text.
TEST(StatusPageIndex, ShowsTheActivity) {
  // The age is passed in beside the timestamp, so the expected text doesn't depend on when the
  // test runs. 11520 s is 3 * 3600 + 12 * 60, shown as "3 h 12 min".
  const views::EventsInfo events{.AgedOut = 0,
                                 .Pending = 4,
                                 .OldestPendingTime = "2027-01-04T10:00:00Z",
                                 .OldestPendingAgeSeconds = 11520};
  views::ActivityInfo activity;
  activity.LastRun = views::JobRunInfo{
      .Started = "2027-01-04T13:10:00Z", .Took = "1.5s", .Done = 7, .Failed = 2, .Skipped = 1};
  // The two entries cover opposite halves: one has a login and no error, the other an error and no
  // login. An empty login prints "none yet", an empty error field prints "-".
  activity.Vcenters = {{.Host = "vc1.example:443",
                        .LastLogin = "2027-01-04T13:10:01Z",
                        .LastErrorAt = "",
                        .LastError = ""},
                       {.Host = "<vc2>",
                        .LastLogin = "",
                        .LastErrorAt = "2027-01-04T13:10:02Z",
                        .LastError = "login refused & <b>"}};
  // The four counts all differ, so two swapped columns would show up in the expected row.
  activity.Sweeps = {{.Vcenter = "vc1.example:443",
                      .Started = "2027-01-04T12:00:00Z",
                      .Took = "12s",
                      .Seen = 120,
                      .Added = 3,
                      .Stamped = 2,
                      .Updated = 5,
                      .Error = ""}};
  // 3 << 20 is 3 * 1048576 = 3145728, a whole number of MiB, and the page prints both forms.
  activity.DatabaseBytes = 3 << 20;
  std::string out;
  ASSERT_OK(views::Index({"t", "s", "r"}, events, activity).Render(Context::Background(), out));
  // Each table fragment spans a whole row, so it checks the order of the cells as well as their
  // values.
  for (const char* want : {
           "<strong>Events pending:</strong> 4, the oldest from 2027-01-04T10:00:00Z (3 h 12 min "
           "ago)</p>",
           "<strong>Events aged out unprocessed:</strong> 0</p>",
           "<strong>Last job run:</strong> 2027-01-04T13:10:00Z, took 1.5s: 7 done, 2 failed, 1 "
           "skipped</p>",
           "<tr><td>vc1.example:443</td><td>2027-01-04T13:10:01Z</td><td>-</td><td>-</td></tr>",
           "<tr><td>&lt;vc2&gt;</td><td>none yet</td><td>2027-01-04T13:10:02Z</td>"
           "<td>login refused &amp; &lt;b&gt;</td></tr>",
           "<tr><td>vc1.example:443</td><td>2027-01-04T12:00:00Z</td><td>12s</td>"
           "<td class=\"pl-num\">120</td><td class=\"pl-num\">3</td><td class=\"pl-num\">2</td>"
           "<td class=\"pl-num\">5</td><td>-</td></tr>",
           "<strong>Database size:</strong> 3 MiB (3145728 bytes)</p>",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // Only the error text could bring in a bare "<b>". The page's own bold text uses <strong>, and
  // "<body" doesn't match because of the closing bracket.
  EXPECT_EQ(out.find("<b>"), std::string::npos);
  // The closing </p> limits the search to the last job run. The second vCenter's "none yet" sits
  // in a table cell and is expected.
  EXPECT_EQ(out.find("none yet</p>"), std::string::npos) << "every fact is known";
}

// An empty build string leaves its label with nothing after it, whereas a count left at its
// default reads "unknown". The third value holds all five escaped characters.
TEST(StatusPageIndex, EmptyAndMarkupValues) {
  std::string out;
  ASSERT_OK(views::Index({"", "", "<b>\"x\" & 'y'</b>"}, {}).Render(Context::Background(), out));
  EXPECT_NE(out.find("<strong>Build Time:</strong> </p>"), std::string::npos);
  EXPECT_NE(out.find("<strong>SHA1 Version:</strong> </p>"), std::string::npos);
  EXPECT_NE(out.find("<strong>Runtime Version:</strong> "
                     "&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</p>"),
            std::string::npos);
  EXPECT_EQ(out.find("<b>"), std::string::npos);
  EXPECT_NE(out.find("<strong>Events aged out unprocessed:</strong> unknown</p>"),
            std::string::npos)
      << "a count that could not be read";
}

// The version becomes part of the stylesheet's file name inside an href. In the last case an
// unescaped quote would end the attribute early.
TEST(PageHeader, StylesheetFollowsTheVersion) {
  const struct {
    const char* version;
    const char* link;
  } cases[] = {
      {"dev", "<link href=\"/assets/css/output@dev.css\" rel=\"stylesheet\">"},
      {"0.0.1", "<link href=\"/assets/css/output@0.0.1.css\" rel=\"stylesheet\">"},
      {"1\"<x>", "<link href=\"/assets/css/output@1&#34;&lt;x&gt;.css\" rel=\"stylesheet\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::string out;
    ASSERT_OK(core::Header(c.version).Render(Context::Background(), out));
    EXPECT_TRUE(out.starts_with("<head>")) << out;
    // ends_with also fixes the position: the stylesheet link is the last element of the head.
    EXPECT_TRUE(out.ends_with(std::string(c.link) + "</head>")) << out;
  }
}

// The string starts as "kept" so that the test can tell "nothing written" from "cleared" or
// "appended to". Each component has to check the context before its first write.
TEST(PageComponent, CancelledContextFailsBeforeWriting) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const Component parts[] = {views::Index({"a", "b", "c"}, {}), core::Header(), core::Footer()};
  for (const auto& part : parts) {
    std::string out = "kept";
    auto s = part.Render(ctx, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(Context::kCanceled));
    EXPECT_EQ(out, "kept");
  }
  // A deadline of now has already been reached when Render looks at it, so no sleep is needed. It
  // must be reported as a different error from a cancellation.
  auto late = Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now());
  std::string out;
  auto s = core::Footer().Render(late, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(Context::kDeadlineExceeded));
}

// The inner component writes before it fails, and the final "<x>" shows two things: nothing is
// appended after the failure, and nothing already written is taken back. After an error the string
// may hold a partial page.
TEST(PageComponent, NestedFailureStopsTheRest) {
  const Component failing([](const Context&, std::string& out) -> Status {
    out += "<x>";
    return Error("write failed");
  });
  // Captures the inner component by reference, so that one must outlive every Render of this one.
  const Component outer([&](const Context& ctx, std::string& out) -> Status {
    if (auto s = failing.Render(ctx, out); !s) return s;
    out += "never";
    return Ok();
  });
  std::string out;
  auto s = outer.Render(Context::Background(), out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "write failed");
  EXPECT_EQ(out, "<x>");
}

}  // namespace
}  // namespace pelorn::components
