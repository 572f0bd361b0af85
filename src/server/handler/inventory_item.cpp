// InventoryItem: GET /api/inventory/{Iid}, one row as the list shows it as of now (deleted or
// not), its history (inventory/timeline.h) and the other rows of the same VM (same "Vcenter"
// and "VmId"; a row without a VM id has none), oldest row first. All from one read
// transaction, so the three parts agree.
#include <charconv>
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

namespace {

// The row id after the route's subtree: decimal digits only, above 0.
std::optional<int64_t> rowId(std::string_view path) {
  std::string_view text = path.substr(std::string_view(kInventoryItemRoute).size());
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc() ||
      end != text.data() + text.size() || id <= 0) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

void Handler::InventoryItem(http::ResponseWriter& w, const http::Request& r) const {
  auto params = readParams(*this, w, r);
  if (!params) return;
  if (Status st = params->CheckAllTaken(); !st) {
    return inventory::WriteError(w, 400, st.error().Text());
  }
  const auto iid = rowId(r.path);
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
  inventory::Statement item;
  inventory::AppendItemSelect(item, now);
  item.Sql(" FROM \"Inventory\" AS i WHERE i.\"Iid\" = ").Bind(*iid);
  inventory::Statement related;
  inventory::AppendItemSelect(related, now);
  related.Sql(" FROM \"Inventory\" AS i WHERE i.\"Iid\" <> ").Bind(*iid);
  related.Sql(" AND (i.\"Vcenter\", i.\"VmId\") = (SELECT o.\"Vcenter\", o.\"VmId\" FROM ");
  related.Sql("\"Inventory\" AS o WHERE o.\"Iid\" = ").Bind(*iid).Sql(") ORDER BY i.\"Iid\"");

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
