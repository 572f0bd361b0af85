// VmImport: adds a ready-made inventory record, with its "Ledger" entry, unless the VM is already
// in the inventory. The duplicate check and the inserts run in one transaction, so two concurrent
// imports of one VM cannot both insert it. An import that stored nothing because the check or an
// insert failed says so (500, or 503 when worth sending again), rather than echo the body as if
// stored.
#include <optional>
#include <string>

#include "base/context.h"
#include "db/convert.h"
#include "db/queries/queries.h"
#include "server/handler/handler.h"
#include "server/handler/ledger.h"
#include "server/handler/request.h"

namespace pelorn::handler {

void Handler::VmImport(http::ResponseWriter& w, const http::Request& r) const {
  const Context ctx = databaseContext();
  models::ImportReceived record;
  if (!readAndDecode(*this, w, r, record)) return;
  prettyPrint(record);

  Logger->Debug("Checking inventory table for VM record");
  const queries::GetInventoryVmIdParams check{
      .VmId = queries::StringOrNull(record.VmId),
      .DatacenterName = queries::StringOrNull(record.Datacenter),
  };
  // What the transaction got to, so a failure of its own (begin, commit) is told as the step
  // it broke.
  enum class Step { kNone, kChecked, kInserted } step = Step::kNone;
  std::optional<queries::Inventory> inserted;
  const Status tx = Database->InTx(ctx, [&](queries::Queries& q) -> Status {
    auto existing = q.GetInventoryVmId(ctx, check);
    step = Step::kChecked;
    if (existing) {
      Logger->Info("not adding vm to inventory table since record alraedy exists", "vm_id",
                   record.VmId, "datacenter_name", record.Datacenter);
      return Ok();
    }
    if (!existing.error().Is(queries::kNoRows)) return existing.error();
    queries::CreateInventoryParams params;
    db::ConvertToSQLParams(record, params);
    prettyPrint(params);
    step = Step::kInserted;
    auto row = q.CreateInventory(ctx, params);
    if (!row) return row.error();
    if (auto entry = q.CreateLedgerEntry(ctx, importLedgerEntry(*row)); !entry) {
      return entry.error();
    }
    inserted = std::move(*row);
    return Ok();
  });
  if (!tx) {
    const bool answered =
        step == Step::kInserted
            ? logDatabaseError(*this, w, tx.error(), "unable to perform database insert")
            : logDatabaseError(*this, w, tx.error(), "unable to check inventory for vm", "vm_id",
                               record.VmId, "datacenter_name", record.Datacenter);
    if (answered) return;
    w.WriteHeader(500);
    w.Write("Error : " + tx.error().Text() + "\n");
    return;
  }
  if (inserted) Logger->Debug("created database record", "insert_result", *inserted);

  const std::string_view body = r.Body();
  w.WriteHeader(200);
  w.Write("Import Request (" + std::to_string(body.size()) + "): ");
  w.Write(body);
  w.Write("\n");
}

}  // namespace pelorn::handler
