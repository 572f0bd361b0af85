/*
 * Renders one page of the waiting events as a heading with the total, a table and pager links.
 * Rows are written in the order they arrive; nothing is sorted or counted here, so whoever fills
 * the EventsPage decides both.
 */
#include "components/views/events.h"

#include <utility>

#include "components/core/form.h"

namespace pelorn::views {

// Shows at most two units and drops the remainder without rounding: 59 gives "59 s", 3599 gives
// "59 min", 5400 gives "1 h 30 min", and 93600 is 26 hours, so "1 d 2 h". Negative ages show as "0
// s".
std::string FormatAge(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds < 0 ? 0 : seconds) + " s";
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const int64_t hours = minutes / 60;
  if (hours < 24) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  return std::to_string(hours / 24) + " d " + std::to_string(hours % 24) + " h";
}

components::Component Events(EventsPage page) {
  return components::Component([page = std::move(page)](const Context&,
                                                        std::string& out) -> Status {
    out += "<h1>Waiting events</h1><p class=\"pl-lead\">";
    out += std::to_string(page.total);
    out += page.total == 1 ? " event waits" : " events wait";
    out += " for the job, oldest first.</p>";
    if (page.rows.empty()) {
      out += "<p>No event is waiting.</p>";
    } else {
      out +=
          "<div class=\"pl-scroll\"><table class=\"pl-table\"><thead><tr><th scope=\"col\">Age</th>"
          "<th scope=\"col\">Time</th><th scope=\"col\">VM</th><th scope=\"col\">Source</th>"
          "<th scope=\"col\">Event type</th><th scope=\"col\">User</th></tr></thead><tbody>";
      for (const EventRow& row : page.rows) {
        out += "<tr>";
        // Cells must follow the column order of the header row above.
        core::AppendCell(out, FormatAge(row.age_seconds));
        core::AppendCell(out, row.time);
        core::AppendCell(out, row.vm_name);
        core::AppendCell(out, row.source);
        core::AppendCell(out, row.event_type);
        core::AppendCell(out, row.user);
        out += "</tr>";
      }
      out += "</tbody></table></div>";
    }
    // An empty href means there is no such link; with both empty the <nav> is left out, so no
    // empty landmark remains.
    if (!page.first_href.empty() || !page.next_href.empty()) {
      out += "<nav class=\"pl-pager\" aria-label=\"Pages of events\">";
      if (!page.first_href.empty()) core::AppendLink(out, page.first_href, "First page");
      if (!page.next_href.empty()) core::AppendLink(out, page.next_href, "Next page");
      out += "</nav>";
    }
    return Ok();
  });
}

}  // namespace pelorn::views
