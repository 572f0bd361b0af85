// VmDelete: stamps the removed VM's inventory rows with the time vCenter logged the removal.
#include <string>
#include <string_view>

#include "base/context.h"
#include "db/queries/records.h"
#include "server/handler/delivery.h"
#include "server/handler/handler.h"
#include "server/handler/request.h"

namespace pelorn::handler {

void Handler::VmDelete(http::ResponseWriter& w, const http::Request& r) const {
  const Context ctx = databaseContext();
  models::CloudEventReceived received;
  // A broken body is printed as far as it was decoded, to see what the forwarder sent.
  if (!readAndDecode(*this, w, r, received, [&] { prettyPrint(received); })) return;
  const models::EventData& data = received.CloudEvent.Data;

  // Built before the transaction, so the warning about a bad time and the fallback to the clock
  // happen here, for a repeat as well.
  const queries::InventoryMarkDeletedParams params{
      .DeletionTime = convertEventTime(data.CreatedTime, *Logger),
      .VmId = queries::StringOrNull(data.VM.VM.Value),
      .DatacenterName = queries::StringOrNull(data.Datacenter.Name),
  };
  Logger->Debug("database params", "params", params);

  constexpr std::string_view kDone = "Processed VM Deletion event successfully";
  const auto done = storeOnce(*this, w, ctx, kVmDeleteRoute, received.CloudEvent,
                              [&](const queries::Queries& q) -> Result<std::string> {
                                // Returning the error makes storeOnce fail with nothing
                                // remembered, so the same event sent again runs the statement
                                // again.
                                if (auto st = q.InventoryMarkDeleted(ctx, params); !st) {
                                  return st.error();
                                }
                                // This text is remembered as the answer for repeats, so it must
                                // stay the same as the body written at the end.
                                return std::string(kDone);
                              });
  if (!done) {
    // True means the 503 has been sent; writing the 500 as well would answer twice.
    if (logDatabaseError(*this, w, done.error(), "Error received marking VM as deleted")) return;
    w.WriteHeader(500);
    w.Write("Delete Request unsuccessful " + done.error().Text() + "\n");
    return;
  }
  // storeOnce has already written the remembered answer, so nothing more may be written.
  if (*done == Delivery::kRepeat) return;
  Logger->Debug(kDone);
  w.WriteHeader(200);
  w.Write(kDone);
}

}  // namespace pelorn::handler
