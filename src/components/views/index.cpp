/*
 * Builds the status page as one complete HTML document, from doctype to closing tag, out of three
 * plain structs filled in beforehand. Index moves them into a closure, and nothing is written
 * until that closure is rendered; it then appends to the caller's string in document order, so the
 * small helpers share no state but that string. Facts that are missing turn into words such as
 * "unknown" or "none yet" on the way. The shared parts of the layout can fail, which ends the page
 * early; the helpers here report no failure.
 */
#include "components/views/index.h"

#include <string>
#include <string_view>
#include <utility>

#include "components/core/footer.h"
#include "components/core/form.h"
#include "components/core/header.h"
#include "components/core/layout.h"
#include "components/views/events.h"
#include "components/views/summary.h"

namespace pelorn::views {

namespace {

constexpr std::string_view kNoneYet = "none yet";

// The label goes in as raw HTML and must be a literal like those in Index; the value is escaped,
// since it may come from data.
void line(std::string& out, std::string_view label, std::string_view value) {
  out += "<p class=\"mt-4\"><strong>";
  out += label;
  out += "</strong> ";
  components::EscapeHtml(value, out);
  out += "</p>";
}

void heading(std::string& out, std::string_view text) {
  out += "<h2 class=\"mt-4 font-bold\">";
  out += text;
  out += "</h2>";
}

// The tables of the browser pages, so the status page reads like them in light and dark.
void tableHead(std::string& out, std::string_view caption,
               std::initializer_list<std::string_view> columns) {
  // Leaves the table body open inside the scroll div: the caller writes the rows and then closes
  // tbody, table and div. Captions and column names are not escaped, so pass literals.
  out += "<div class=\"pl-scroll\"><table class=\"pl-table\"><caption class=\"pl-lead\">";
  out += caption;
  out += "</caption><thead><tr>";
  for (const auto c : columns) {
    out += "<th scope=\"col\">";
    out += c;
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
}
// What a cell shows of a fact that may not be known yet.
std::string_view shown(std::string_view text, std::string_view empty = kNoneYet) {
  // Returns a view of the argument or of the fallback, copying neither, so use it while the
  // original string still lives.
  return text.empty() ? empty : text;
}
void number(std::string& out, int64_t n) {
  core::AppendCell(out, std::to_string(n), core::kNumericCell);
}

std::string pending(const EventsInfo& e) {
  if (!e.Pending) return "unknown";
  std::string text = std::to_string(*e.Pending);
  // The age clause needs both a waiting event and a known age: 3 pending with an age of 720 s ends
  // in "(12 min ago)", while 0 pending gives just "0".
  if (*e.Pending > 0 && e.OldestPendingAgeSeconds) {
    text += ", the oldest from " + e.OldestPendingTime + " (" +
            FormatAge(*e.OldestPendingAgeSeconds) + " ago)";
  }
  return text;
}

std::string lastRun(const std::optional<JobRunInfo>& run) {
  if (!run) return std::string(kNoneYet);
  return run->Started + ", took " + run->Took + ": " + std::to_string(run->Done) + " done, " +
         std::to_string(run->Failed) + " failed, " + std::to_string(run->Skipped) + " skipped";
}

std::string databaseSize(std::optional<int64_t> bytes) {
  if (!bytes) return "unknown";
  // FormatGiB only formats a number, so it serves for MiB too: 1572864 bytes over 1048576 is 1.5,
  // giving "1.5 MiB (1572864 bytes)". The cast comes first so that the division keeps its
  // fraction.
  return FormatGiB(static_cast<double>(*bytes) / (1 << 20)) + " MiB (" + std::to_string(*bytes) +
         " bytes)";
}

// A sign-in link rather than the table: the inventory page asks for the token, and a browser
// signed in there sends it along to this page too.
void signInFirst(std::string& out) {
  out +=
      "<p class=\"mt-4\">Shown once signed in: <a class=\"underline\" href=\"/inventory\">sign "
      "in</a>, then come back.</p>";
}

void vcenters(std::string& out, const std::vector<VcenterInfo>& list, bool hidden) {
  heading(out, "vCenters");
  // Tested before the empty check, so a reader who isn't signed in can't tell an empty list from a
  // filled one.
  if (hidden) return signInFirst(out);
  if (list.empty()) {
    out += "<p class=\"mt-4\">No vCenter logged in to yet.</p>";
    return;
  }
  tableHead(out, "Logins to each vCenter since the start",
            {"vCenter", "Last login", "Last error", "Error"});
  for (const auto& v : list) {
    out += "<tr>";
    core::AppendCell(out, shown(v.Host));
    core::AppendCell(out, shown(v.LastLogin));
    // A dash, not "none yet": having no error is a normal state rather than a fact still awaited.
    core::AppendCell(out, shown(v.LastErrorAt, "-"));
    core::AppendCell(out, shown(v.LastError, "-"));
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

void sweeps(std::string& out, const std::vector<SweepInfo>& list, bool hidden) {
  heading(out, "Reconciliation");
  if (hidden) return signInFirst(out);
  if (list.empty()) {
    out += "<p class=\"mt-4\">No reconciliation yet.</p>";
    return;
  }
  tableHead(out, "The last sweep of each vCenter",
            {"vCenter", "When", "Took", "Seen", "Added", "Stamped", "Updated", "Error"});
  for (const auto& s : list) {
    out += "<tr>";
    core::AppendCell(out, shown(s.Vcenter));
    core::AppendCell(out, shown(s.Started));
    core::AppendCell(out, shown(s.Took));
    number(out, s.Seen);
    number(out, s.Added);
    number(out, s.Stamped);
    number(out, s.Updated);
    core::AppendCell(out, shown(s.Error, "-"));
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

}  // namespace

components::Component Index(BuildInfo info, EventsInfo events, ActivityInfo activity) {
  return components::Component(
      [info = std::move(info), events = std::move(events), activity = std::move(activity)](
          const Context& ctx, std::string& out) -> Status {
        out += "<!doctype html><html lang=\"en\">";
        // A part that fails stops the page here and its status goes to the caller; what was
        // appended before it stays in out.
        if (auto s = core::Header().Render(ctx, out); !s) return s;
        out += "<body class=\"flex flex-col min-h-screen\">";
        if (auto s = core::Navigation(core::Nav::Status).Render(ctx, out); !s) return s;
        out +=
            "<main class=\"flex-grow\"><div>"
            "<h1 class=\"text-5xl font-bold\">Build Information</h1>";
        line(out, "Build Time:", info.BuildTime);
        line(out, "SHA1 Version:", info.SHA1Ver);
        line(out, "Runtime Version:", info.RuntimeVersion);
        heading(out, "Events and the job");
        line(out, "Events pending:", pending(events));
        line(out, "Events aged out unprocessed:",
             events.AgedOut ? std::to_string(*events.AgedOut) : "unknown");
        line(out, "Last job run:", lastRun(activity.LastRun));
        vcenters(out, activity.Vcenters, activity.VcentersHidden);
        sweeps(out, activity.Sweeps, activity.VcentersHidden);
        heading(out, "Database");
        line(out, "Database size:", databaseSize(activity.DatabaseBytes));
        out += "</div></main>";
        if (auto s = core::Footer().Render(ctx, out); !s) return s;
        out += "</body></html>";
        return Ok();
      });
}

}  // namespace pelorn::views
