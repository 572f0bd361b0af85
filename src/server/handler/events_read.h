// The read behind the waiting events, shared by the API's list (/api/events) and the page
// (/events): the same parameters, order and cursors, so a page's "next" link is the API's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "inventory/paging.h"
#include "inventory/params.h"
#include "inventory/table.h"
#include "server/handler/handler.h"

namespace pelorn::handler {

struct EventsQuery {
  bool processed = false;  // false: the waiting ones, oldest first; true: the done, newest first
  int64_t limit = 0;
  std::optional<inventory::Cursor> after;
};

// Takes "processed", "limit" and "cursor" from `p`, leaving the rest; the error names the
// parameter (a cursor made for the other list is refused).
Result<EventsQuery> takeEventsQuery(inventory::Params& p);

struct EventsPageRead {
  int64_t total = 0;                      // every event of the list, not only the page's
  std::optional<inventory::Cursor> next;  // nullopt on the last page
};

// Reads one page of `q` from h.Reads under `ctx`, handing each row (inventory::EventColumns,
// ages from `now`) to `each`. h.Reads must not be null.
Result<EventsPageRead> readEvents(const Handler& h, const Context& ctx, const EventsQuery& q,
                                  int64_t now, const std::function<void(inventory::Row)>& each);

}  // namespace pelorn::handler
