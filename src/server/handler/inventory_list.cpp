// InventoryList: the VMs as of a moment (inventory/items.h), a page at a time as JSON, or all
// of them as CSV or XLSX. The page's total and items come from one read transaction; the count
// reads no update rows unless the resource_pool filter needs them, and the as-of sizes are
// looked up for the page's rows only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/read_pool.h"
#include "inventory/answer.h"
#include "inventory/as_of.h"
#include "inventory/items.h"
#include "inventory/paging.h"
#include "inventory/time_text.h"
#include "server/handler/handler.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

using inventory::Statement;

// Parameters are taken one at a time and the first bad one ends the request with a 400. The JSON
// is built in memory and written only at the end, so a failed read can still be answered as an
// error.
void Handler::InventoryList(http::ResponseWriter& w, const http::Request& r) const {
  auto params = readParams(*this, w, r);
  if (!params) return;
  inventory::Params& p = *params;

  // Noted before TakeTime fills in the current time, because takeCursor needs to know whether the
  // request itself named a moment.
  const bool has_as_of = p.Has("as_of");
  auto as_of = inventory::TakeTime(p, "as_of", unixNow());
  if (!as_of) return inventory::WriteError(w, 400, as_of.error().Text());
  auto filters = inventory::TakeFilters(p);
  if (!filters) return inventory::WriteError(w, 400, filters.error().Text());
  auto sort = inventory::TakeSort(p, inventory::ItemColumns(), "Name");
  if (!sort) return inventory::WriteError(w, 400, sort.error().Text());
  auto format = takeFormat(p, r);
  if (!format) return inventory::WriteError(w, 400, format.error().Text());
  const bool page = *format == Format::kJson;
  // Checked before either name is taken: format=csv with limit=50 is refused rather than answered
  // with a limit that has no effect.
  for (const char* name : {"limit", "cursor"}) {
    if (!page && p.Has(name)) {
      return inventory::WriteError(
          w, 400, inventory::ParamError(name, "an export holds every row, without pages").Text());
    }
  }
  auto limit = inventory::TakeInt(p, "limit", 1, inventory::kMaxLimit, inventory::kDefaultLimit);
  if (!limit) return inventory::WriteError(w, 400, limit.error().Text());
  const std::optional<std::string> cursor_text = p.Take("cursor");
  // Has to follow the last Take, or a parameter not yet taken would be refused as unknown.
  if (Status st = p.CheckAllTaken(); !st) return inventory::WriteError(w, 400, st.error().Text());

  // Goes into takeCursor here and into the cursors made below, which ties a cursor to the filters
  // and sort it came from.
  const uint64_t query = listQuery(*filters, *sort);
  auto after = takeCursor(cursor_text, query, has_as_of, *as_of);
  if (!after) return inventory::WriteError(w, 400, after.error().Text());

  const int64_t t = *as_of;
  const std::size_t field = sort->field;
  // Shared because the export's callback keeps its own reference, so the statement lives as long
  // as the callback does.
  auto items = std::make_shared<Statement>(inventory::ItemsStatement(*filters, t, *sort, *after));

  if (!page) {
    answerExport(*this, w, r, *format, inventory::ItemColumns(),
                 "inventory-" + inventory::FormatStamp(t),
                 [items](queries::DBTX& tx, const Context& ctx, const RowSink& sink) {
                   return queryRows(tx, ctx, *items, inventory::ItemColumns(), sink);
                 });
    return;
  }

  // One row beyond the page tells whether another page follows.
  items->Sql(" LIMIT ").Bind(*limit + 1);
  // Built without the cursor, so the total covers the whole filtered set and not just the rows
  // after it.
  const Statement count = inventory::AsOfCount(*filters, t);

  int64_t total = 0;
  int64_t n = 0;
  std::optional<inventory::Cursor> next;
  std::string body = "{\"as_of\":";
  inventory::AppendJsonString(body, inventory::FormatRfc3339(t));
  std::string list;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
    if (Status st = tx.QueryRowContext(ctx, count.Text(), count.Args(),
                                       [&](queries::RowReader& rr) { rr.Read(total); });
        !st) {
      return st;
    }
    std::vector<inventory::Cell> row;
    inventory::Cursor last;
    return tx.QueryContext(ctx, items->Text(), items->Args(), [&](queries::RowReader& rr) {
      inventory::ReadItem(rr, row);
      // With limit 2 and three rows, the third arrives when n is 2: it is not listed, and next
      // becomes the cursor of row two. With exactly two rows this never runs and next stays empty.
      if (n == *limit) {
        next = last;
        return Ok();
      }
      if (n++ > 0) list += ',';
      inventory::AppendJsonRow(list, inventory::ItemColumns(), row);
      // The Iid goes along with the sort value to tell apart rows that are equal in the sorted
      // column.
      last = {t, query, row[field], std::get<int64_t>(row[inventory::kItemIid])};
      return Ok();
    });
  });
  if (!read) return answerReadError(*this, w, read.error(), "unable to read the inventory");

  body += ",\"total\":" + std::to_string(total) + ",\"items\":[";
  body += list;
  body += "],\"next_cursor\":";
  // No further row was seen when next is empty, and null tells the client to stop.
  if (next) {
    inventory::AppendJsonString(body, inventory::EncodeCursor(*next));
  } else {
    body += "null";
  }
  body += "}\n";
  inventory::WriteJson(w, body);
}

}  // namespace pelorn::handler
