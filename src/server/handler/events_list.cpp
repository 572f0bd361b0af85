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
#include "server/handler/handler.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

void Handler::EventsList(http::ResponseWriter& w, const http::Request& r) const {
  auto params = readParams(*this, w, r);
  if (!params) return;
  inventory::Params& p = *params;

  auto processed = inventory::TakeBool(p, "processed");
  if (!processed) return inventory::WriteError(w, 400, processed.error().Text());
  const bool done = processed->value_or(false);
  auto limit = inventory::TakeInt(p, "limit", 1, inventory::kMaxLimit, inventory::kDefaultLimit);
  if (!limit) return inventory::WriteError(w, 400, limit.error().Text());
  const std::optional<std::string> cursor_text = p.Take("cursor");
  if (Status st = p.CheckAllTaken(); !st) return inventory::WriteError(w, 400, st.error().Text());

  const uint64_t query = inventory::QueryHash(done ? "events|processed" : "events|pending");
  std::optional<inventory::Cursor> after;
  if (cursor_text) {
    auto c = inventory::DecodeCursor(*cursor_text);
    if (!c) return inventory::WriteError(w, 400, c.error().Text());
    if (c->query != query) {
      return inventory::WriteError(
          w, 400, inventory::ParamError("cursor", "made for the other list of events").Text());
    }
    after = std::move(*c);
  }

  const inventory::AppendExpr key = [](inventory::Statement& st) { st.Sql("e.\"EventTime\""); };
  constexpr std::string_view kId = "e.\"Eid\"";
  const int64_t now = unixNow();
  inventory::Statement items;
  inventory::AppendEventSelect(items, now, done);
  if (after) inventory::AppendAfter(items, key, kId, true, done, *after);
  inventory::AppendOrderBy(items, key, kId, done);
  items.Sql(" LIMIT ").Bind(*limit + 1);
  inventory::Statement count;
  inventory::AppendEventCount(count, done);

  const auto columns = inventory::EventColumns();
  int64_t total = 0;
  int64_t n = 0;
  std::optional<inventory::Cursor> next;
  std::string list;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
    if (Status st = tx.QueryRowContext(ctx, count.Text(), count.Args(),
                                       [&](queries::RowReader& rr) { rr.Read(total); });
        !st) {
      return st;
    }
    inventory::Cursor last;
    return queryRows(tx, ctx, items, columns, [&](inventory::Row row) {
      if (n == *limit) {
        next = last;
        return true;
      }
      if (n++ > 0) list += ',';
      inventory::AppendJsonRow(list, columns, row);
      last = {0, query, row[inventory::kEventTimeStored],
              std::get<int64_t>(row[inventory::kEventEid])};
      return true;
    });
  });
  if (!read) return answerReadError(*this, w, read.error(), "unable to read the events");

  std::string body = std::string("{\"processed\":") + (done ? "true" : "false");
  body += ",\"total\":" + std::to_string(total) + ",\"items\":[" + list + "],\"next_cursor\":";
  if (next) {
    inventory::AppendJsonString(body, inventory::EncodeCursor(*next));
  } else {
    body += "null";
  }
  body += "}\n";
  inventory::WriteJson(w, body);
}

}  // namespace pelorn::handler
