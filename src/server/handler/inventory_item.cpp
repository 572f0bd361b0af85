// InventoryItem: GET /api/inventory/{Iid}, one row as the list shows it as of now (deleted or
// not), its history (inventory/timeline.h) and the other rows of the same VM (same "Vcenter"
// and "VmId"; a row without a VM id has none), oldest row first. All from one read
// transaction, so the three parts agree.
#include <optional>
#include <string>
#include <vector>

#include "db/read_pool.h"
#include "inventory/answer.h"
#include "inventory/as_of.h"
#include "inventory/items.h"
#include "inventory/params.h"
#include "inventory/timeline.h"
#include "log/format.h"
#include "server/handler/handler.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

void Handler::InventoryItem(http::ResponseWriter& w, const http::Request& r) const {
  auto params = readParams(*this, w, r);
  if (!params) return;
  if (Status st = params->CheckAllTaken(); !st) {
    return inventory::WriteError(w, 400, st.error().Text());
  }
  const auto iid = rowId(r.path, kInventoryItemRoute);
  if (!iid) {
    const std::string_view given =
        std::string_view(r.path).substr(std::string_view(kInventoryItemRoute).size());
    return inventory::WriteError(
        w, 400,
        inventory::ParamError(
            "Iid", "want a row id (a whole number above 0), got " + log::Quote(given.substr(0, 64)))
            .Text());
  }

  const int64_t now = unixNow();
  const inventory::Statement item = inventory::ItemStatement(*iid, now);
  const inventory::Statement related = inventory::RelatedStatement(*iid, now);

  std::string body = "{\"Item\":";
  bool found = false;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
    std::vector<inventory::Cell> row;
    Status st = tx.QueryRowContext(ctx, item.Text(), item.Args(),
                                   [&](queries::RowReader& rr) { inventory::ReadItem(rr, row); });
    if (!st) return st.error().Is(queries::kNoRows) ? Ok() : st;
    found = true;
    inventory::AppendJsonRow(body, inventory::ItemColumns(), row);
    auto timeline = inventory::ReadTimeline(ctx, tx, *iid);
    if (!timeline) return timeline.error();
    body += ",\"Timeline\":";
    inventory::AppendTimelineJson(body, *timeline);
    body += ",\"Related\":[";
    bool first = true;
    st = tx.QueryContext(ctx, related.Text(), related.Args(), [&](queries::RowReader& rr) {
      inventory::ReadItem(rr, row);
      if (!first) body += ',';
      first = false;
      inventory::AppendJsonRow(body, inventory::ItemColumns(), row);
      return Ok();
    });
    body += "]}\n";
    return st;
  });
  if (!read) return answerReadError(*this, w, read.error(), "unable to read the inventory row");
  if (!found) {
    return inventory::WriteError(w, 404, "no inventory row with Iid " + std::to_string(*iid));
  }
  inventory::WriteJson(w, body);
}

}  // namespace pelorn::handler
