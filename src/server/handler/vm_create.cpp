// VmCreate: stores a VM-created event as a new Events row; the event processing job turns it
// into an inventory row later.
#include <string>

#include "base/context.h"
#include "db/queries/records.h"
#include "server/handler/delivery.h"
#include "server/handler/handler.h"
#include "server/handler/request.h"

namespace pelorn::handler {

void Handler::VmCreate(http::ResponseWriter& w, const http::Request& r) const {
  const Context ctx = databaseContext();
  models::CloudEventReceived received;
  if (!readAndDecode(*this, w, r, received)) return;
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

  answerInsertOnce<queries::Events>(
      *this, w, ctx, kVmCreateRoute, event,
      [&](const queries::Queries& q) { return q.CreateEvent(ctx, params); }, "Create Request : ");
}

}  // namespace pelorn::handler
