// EventsList: the created-VM events (inventory/events.h). Unprocessed ones by default, oldest
// first: what the job has still to do; processed=true lists the done ones, newest first. Paged
// like the inventory, the cursor pinning which of the two lists it belongs to.
#include <optional>
#include <string>
#include <vector>

#include "db/read_pool.h"
#include "inventory/answer.h"
#include "inventory/events.h"
#include "inventory/paging.h"
#include "server/handler/events_read.h"
#include "server/handler/handler.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

namespace {

// Goes into each cursor as the mark of its list. The limit is not part of it, so a client may
// change the page size between pages; changing these texts makes cursors already handed out be
// refused.
uint64_t listHash(bool processed) {
  return inventory::QueryHash(processed ? "events|processed" : "events|pending");
}

}  // namespace

// "processed" has to be taken before the cursor, whose hash is compared with the list it selects.
// A client paging through the done events must therefore repeat processed=true with each cursor.
Result<EventsQuery> takeEventsQuery(inventory::Params& p) {
  auto processed = inventory::TakeBool(p, "processed");
  if (!processed) return processed.error();
  EventsQuery q;
  q.processed = processed->value_or(false);
  auto limit = inventory::TakeInt(p, "limit", 1, inventory::kMaxLimit, inventory::kDefaultLimit);
  if (!limit) return limit.error();
  q.limit = *limit;
  if (const std::optional<std::string> cursor_text = p.Take("cursor")) {
    auto c = inventory::DecodeCursor(*cursor_text);
    if (!c) return c.error();
    if (c->query != listHash(q.processed)) {
      return inventory::ParamError("cursor", "made for the other list of events");
    }
    q.after = std::move(*c);
  }
  return q;
}

Result<EventsPageRead> readEvents(const Handler& h, const Context& ctx, const EventsQuery& q,
                                  int64_t now, const std::function<void(inventory::Row)>& each) {
  const bool done = q.processed;
  const uint64_t query = listHash(done);
  // Events of the same second are ordered by Eid, so a cursor needs both values. AppendAfter and
  // AppendOrderBy must get the same key, id and direction flags, or pages would skip or repeat
  // rows.
  const inventory::AppendExpr key = [](inventory::Statement& st) { st.Sql("e.\"EventTime\""); };
  constexpr std::string_view kId = "e.\"Eid\"";
  inventory::Statement items;
  inventory::AppendEventSelect(items, now, done);
  if (q.after) inventory::AppendAfter(items, key, kId, true, done, *q.after);
  inventory::AppendOrderBy(items, key, kId, true, done);
  // One row more than the page holds: with a limit of 50, a 51st row only tells that another page
  // follows.
  items.Sql(" LIMIT ").Bind(q.limit + 1);
  inventory::Statement count;
  inventory::AppendEventCount(count, done);

  const auto columns = inventory::EventColumns();
  EventsPageRead out;
  int64_t n = 0;
  Status read = h.Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
    // The count carries no cursor condition, so the total stays that of the whole list on later
    // pages.
    if (Status st = tx.QueryRowContext(ctx, count.Text(), count.Args(),
                                       [&](queries::RowReader& rr) { rr.Read(out.total); });
        !st) {
      return st;
    }
    inventory::Cursor last;
    return queryRows(tx, ctx, items, columns, [&](inventory::Row row) {
      // The extra row is not handed out. `next` becomes the position of the row before it, so the
      // following page starts with this one; the limit is at least 1, so `last` has been filled by
      // then.
      if (n == q.limit) {
        out.next = last;
        return true;
      }
      ++n;
      each(row);
      // Eid must arrive as an integer: std::get throws on a variant that holds another type.
      last = {0, query, row[inventory::kEventTimeStored],
              std::get<int64_t>(row[inventory::kEventEid])};
      return true;
    });
  });
  // Rows may already have gone to `each` when the read fails, so a caller must drop what it
  // collected.
  if (!read) return read.error();
  return out;
}

void Handler::EventsList(http::ResponseWriter& w, const http::Request& r) const {
  auto params = readParams(*this, w, r);
  if (!params) return;
  inventory::Params& p = *params;
  auto q = takeEventsQuery(p);
  if (!q) return inventory::WriteError(w, 400, q.error().Text());
  // Runs after the known parameters were taken, since whatever is left over counts as an error.
  if (Status st = p.CheckAllTaken(); !st) return inventory::WriteError(w, 400, st.error().Text());

  const auto columns = inventory::EventColumns();
  std::string list;
  const auto page = readEvents(*this, pageContext(r), *q, unixNow(), [&](inventory::Row row) {
    if (!list.empty()) list += ',';
    inventory::AppendJsonRow(list, columns, row);
  });
  // The answer is written only after the read has ended, so a failure midway still gets an error
  // answer instead of half a list.
  if (!page) return answerReadError(*this, w, page.error(), "unable to read the events");

  std::string body = std::string("{\"processed\":") + (q->processed ? "true" : "false");
  body +=
      ",\"total\":" + std::to_string(page->total) + ",\"items\":[" + list + "],\"next_cursor\":";
  if (page->next) {
    inventory::AppendJsonString(body, inventory::EncodeCursor(*page->next));
  } else {
    body += "null";
  }
  body += "}\n";
  inventory::WriteJson(w, body);
}

}  // namespace pelorn::handler
