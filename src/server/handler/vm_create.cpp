// VmCreate: stores a VM-created event as a new Events row; the event processing job turns it
// into an inventory row at its next run, which a new row asks for (Handler::EventStored).
#include <string>
#include <string_view>

#include "base/context.h"
#include "db/queries/queries.h"
#include "db/queries/records.h"
#include "log/format.h"
#include "server/handler/handler.h"
#include "server/handler/request.h"

namespace pelorn::handler {

void Handler::VmCreate(http::ResponseWriter& w, const http::Request& r) const {
  models::CloudEventReceived received;
  if (!readAndDecode(*this, w, r, received)) return;
  createDecoded(w, received);
}

void Handler::createDecoded(http::ResponseWriter& w,
                            const models::CloudEventReceived& received) const {
  const Context ctx = databaseContext();
  const models::CloudEvent& event = received.CloudEvent;

  const queries::NullableInt64 event_time = convertEventTime(event.Time, *Logger);
  Logger->Debug("Creating database parameters");
  const queries::CreateEventParams params{
      .CloudId = event.ID,
      .Source = event.Source,
      .EventTime = event_time,
      .ChainId = std::to_string(event.Data.ChainID),
      .VmId = queries::StringOrNull(event.Data.VM.VM.Value),
      .VmName = queries::StringOrNull(event.Data.VM.Name),
      // Always present, "0" included: the key of an event that carried none.
      .EventKey = queries::NullableString{std::to_string(event.Data.Key), true},
      .DatacenterId = queries::StringOrNull(event.Data.Datacenter.Datacenter.Value),
      .DatacenterName = queries::StringOrNull(event.Data.Datacenter.Name),
      .ComputeResourceId = queries::StringOrNull(event.Data.ComputeResource.ComputeResource.Value),
      .ComputeResourceName = queries::StringOrNull(event.Data.ComputeResource.Name),
      .UserName = queries::StringOrNull(event.Data.UserName),
  };
  Logger->Debug("database params", "params", params);

  constexpr std::string_view kDone = "Create Request : ";
  // The create rate is the service's busiest path and every write waits for the one connection:
  // a first delivery costs the one statement it always did, the check included. The stored row
  // is the record of the delivery, so the "Deliveries" table is not needed here.
  auto row = Database->Queries().CreateEventOnce(ctx, params);
  if (!row && row.error().Is(queries::kNoRows)) {
    auto first =
        Database->Queries().GetEventByDelivery(ctx, {.Source = event.Source, .CloudId = event.ID});
    if (first) {
      Logger->Info("repeated delivery", "source", event.Source, "id", event.ID, "route",
                   std::string_view(kVmCreateRoute));
      // The first answer showed the row as inserted, and an insert never sets "Processed" (it
      // takes the column's default, 0); the job sets it later. Showing 0 again makes this,
      // byte for byte, the answer answerInsert gave the first delivery.
      first->Processed = 0;
      w.WriteHeader(200);
      w.Write(std::string(kDone) + log::GoValue(*first) + "\n");
      return;
    }
    // The first row is gone after all (kNoRows again): a failure, which the sender retries.
    row = first.error();
  }
  const bool stored = row.has_value();
  if (stored && Monitor != nullptr) Monitor->EventsStored();
  answerInsert(*this, w, row, kDone);
  if (stored && EventStored) EventStored();
}

}  // namespace pelorn::handler
