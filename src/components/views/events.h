// The body of the /events page: the events the job has still to process, oldest first, with
// how long each has waited, and links to page through them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/component.h"

namespace pelorn::views {

struct EventRow {
  std::string time;  // RFC 3339
  int64_t age_seconds = 0;
  std::string vm_name;
  std::string source;
  std::string event_type;
  std::string user;
};

struct EventsPage {
  std::vector<EventRow> rows;
  int64_t total = 0;       // every waiting event, not only the rows
  std::string first_href;  // the first page; empty when the rows are the first page
  std::string next_href;   // the next page; empty on the last page
};

// "45 s", "12 min", "3 h 12 min", "2 d 5 h": the two largest units of a wait, floored; 0 and
// negative ages (a clock set back) read "0 s".
std::string FormatAge(int64_t seconds);

// Every text escaped, hrefs too.
components::Component Events(EventsPage page);

}  // namespace pelorn::views
