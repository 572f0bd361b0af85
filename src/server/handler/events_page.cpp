// EventsPage: the waiting events as a page, read like /api/events (events_read.h), so its
// limit and cursor links page exactly as the API does.
#include <string>
#include <utility>
#include <variant>

#include "components/views/events.h"
#include "inventory/events.h"
#include "inventory/time_text.h"
#include "server/handler/event_time.h"
#include "server/handler/events_read.h"
#include "server/handler/handler.h"
#include "server/handler/page.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

namespace {

// A field that holds no string, such as a NULL, becomes an empty text; `integer` gives 0 in the
// same way. Neither throws, unlike std::get.
std::string text(inventory::Row row, std::size_t field) {
  if (const auto* s = std::get_if<std::string>(&row[field])) return *s;
  return "";
}

int64_t integer(inventory::Row row, std::size_t field) {
  if (const auto* i = std::get_if<int64_t>(&row[field])) return *i;
  return 0;
}

}  // namespace

void Handler::EventsPage(http::ResponseWriter& w, const http::Request& r) const {
  const PageFrame frame{"Events", core::Nav::Events};
  auto params = readPageParams(*this, w, r, frame);
  if (!params) return;
  inventory::Params& p = *params;
  auto q = takeEventsQuery(p);
  if (!q) return answerPageError(w, r, 400, frame, q.error().Text());
  if (Status st = p.CheckAllTaken(); !st)
    return answerPageError(w, r, 400, frame, st.error().Text());
  // The shared parser accepts processed=true for the API, so the page has to refuse it here;
  // processed=false passes.
  if (q->processed) {
    return answerPageError(w, r, 400, frame,
                           "parameter \"processed\": the page lists the waiting events only");
  }

  // Filled row by row during the read and dropped if the read fails, so the page never shows part
  // of a list.
  views::EventsPage view;
  const auto page = readEvents(*this, pageContext(r), *q, unixNow(), [&](inventory::Row row) {
    view.rows.push_back({inventory::FormatRfc3339(integer(row, inventory::kEventTime)),
                         integer(row, inventory::kEventAgeSeconds),
                         text(row, inventory::kEventVmName), text(row, inventory::kEventSource),
                         text(row, inventory::kEventType), text(row, inventory::kEventUserName)});
  });
  if (!page) {
    return answerPageReadError(*this, w, r, frame, page.error(), "unable to read the events");
  }
  view.total = page->total;
  // Only a limit other than the default is carried into the links, so that paging keeps the size
  // the reader chose.
  std::string limit;
  if (q->limit != inventory::kDefaultLimit) {
    inventory::AppendQuery(limit, "limit", std::to_string(q->limit));
  }
  // A page reached by a cursor gets a link back to the start, which is the same address without
  // the cursor; the first page has none.
  if (q->after) view.first_href = std::string(kEventsPage) + (limit.empty() ? "" : "?" + limit);
  // The cursor is added to a copy of the limit's query, so this query is never empty and the "?"
  // needs no condition.
  if (page->next) {
    std::string query = limit;
    inventory::AppendQuery(query, "cursor", inventory::EncodeCursor(*page->next));
    view.next_href = std::string(kEventsPage) + "?" + query;
  }
  answerPage(w, r, 200, frame, views::Events(std::move(view)));
}

}  // namespace pelorn::handler
