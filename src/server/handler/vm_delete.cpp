// VmDelete: stamps the removed VM's inventory rows with the time vCenter logged the removal, and
// leaves a "Ledger" entry for each.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "db/queries/queries.h"
#include "db/queries/records.h"
#include "server/handler/delivery.h"
#include "server/handler/handler.h"
#include "server/handler/ledger.h"
#include "server/handler/request.h"

namespace pelorn::handler {
namespace {

// One entry per row the event stamped; a delete that matched none is accepted all the same and
// leaves one entry without a row, so that the ledger shows every accepted removal.
Status writeLedger(const queries::Queries& q, const Context& ctx, const models::CloudEvent& event,
                   const queries::InventoryMarkDeletedParams& params,
                   const std::vector<int64_t>& stamped) {
  queries::CreateLedgerEntryParams entry = eventLedgerEntry("delete", event, params.DeletionTime);
  if (stamped.empty()) {
    auto written = q.CreateLedgerEntry(ctx, entry);
    if (!written) return written.error();
  }
  for (const int64_t iid : stamped) {
    entry.InventoryId = {iid, true};
    auto written = q.CreateLedgerEntry(ctx, entry);
    if (!written) return written.error();
  }
  return Ok();
}

}  // namespace

void Handler::VmDelete(http::ResponseWriter& w, const http::Request& r) const {
  models::CloudEventReceived received;
  // A broken body is printed as far as it was decoded, to see what the forwarder sent.
  if (!readAndDecode(*this, w, r, received, [&] { prettyPrint(received); })) return;
  deleteDecoded(w, received);
}

void Handler::deleteDecoded(http::ResponseWriter& w,
                            const models::CloudEventReceived& received) const {
  const Context ctx = databaseContext();
  const models::CloudEvent& event = received.CloudEvent;
  const models::EventData& data = event.Data;

  const queries::InventoryMarkDeletedParams params{
      .DeletionTime = convertEventTime(data.CreatedTime, *Logger),
      .VmId = queries::StringOrNull(data.VM.VM.Value),
      .DatacenterName = queries::StringOrNull(data.Datacenter.Name),
  };
  Logger->Debug("database params", "params", params);

  constexpr std::string_view kDone = "Processed VM Deletion event successfully";
  const auto done = storeOnce(*this, w, ctx, kVmDeleteRoute, event,
                              [&](const queries::Queries& q) -> Result<std::string> {
                                auto stamped = q.InventoryMarkDeletedIids(ctx, params);
                                if (!stamped) return stamped.error();
                                if (auto st = writeLedger(q, ctx, event, params, *stamped); !st) {
                                  return st.error();
                                }
                                return std::string(kDone);
                              });
  if (!done) {
    if (logDatabaseError(*this, w, done.error(), "Error received marking VM as deleted")) return;
    w.WriteHeader(500);
    w.Write("Delete Request unsuccessful " + done.error().Text() + "\n");
    return;
  }
  if (*done == Delivery::kRepeat) return;
  Logger->Debug(kDone);
  w.WriteHeader(200);
  w.Write(kDone);
}

}  // namespace pelorn::handler
