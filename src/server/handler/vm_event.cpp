// VmEvent: any vCenter VM event on one route. Its kind (event_kinds.h) sends creations,
// reconfigurations and removals where their own routes send them, and turns power, name and
// placement events into "Changes" entries of the VM's inventory row; other kinds are answered
// and counted, and store nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "db/database.h"
#include "db/queries/queries.h"
#include "db/queries/records.h"
#include "log/repeat_limiter.h"
#include "server/handler/event_kinds.h"
#include "server/handler/event_time.h"
#include "server/handler/handler.h"
#include "server/handler/request.h"
#include "vcenter/vcenter.h"

namespace pelorn::handler {
namespace {

// The event's VM has no inventory row to attach its changes to.
const Error kNoInventoryRow("no inventory row for this VM");

// The job runs a few seconds after a create event is stored (VCENTER_SETTLE_SECONDS, 5 unless
// set), and its lookup takes a moment more.
constexpr char kRetryRowPending[] = "10";

// One property an event sets: the value from the event's time on, and what the event says it
// was (empty when it does not say).
struct Proposed {
  std::string_view field;
  std::string value;
  std::string old;
};

// What the vCenter tells of the VM's placement that the events do not carry; empty texts for
// what it could not tell.
struct VcenterPlacement {
  std::string resource_pool;
  std::string folder;
};

// The row's own value of `field`, which holds until the field's first entry. The row keeps only
// whether the VM ran (1) or not (0); it has no host.
queries::NullableString rowValue(const queries::Inventory& row, std::string_view field) {
  if (field == "power") {
    if (!row.PowerState.Valid) return {};
    return {row.PowerState.Int64 == 1 ? "poweredOn" : "poweredOff", true};
  }
  if (field == "name") return {row.Name, true};
  if (field == "cluster") return row.Cluster;
  if (field == "datacenter") return row.Datacenter;
  if (field == "resource_pool") return row.ResourcePool;
  if (field == "folder") return row.Folder;
  return {};
}

// The VM's row as the modify and delete routes find theirs, by VM id and datacenter, but the
// live row of the event's own vCenter first: a VM id names one VM per vCenter, and a migration
// to another datacenter carries the new one.
Result<queries::Inventory> findRow(const queries::Queries& q, const Context& ctx,
                                   const models::CloudEvent& event) {
  const auto vm_id = queries::StringOrNull(event.Data.VM.VM.Value);
  auto live = q.GetLiveInventory(ctx, {.Vcenter = event.Source, .VmId = vm_id});
  if (live || !live.error().Is(queries::kNoRows)) return live;
  auto row = q.GetInventoryVmId(
      ctx, {.VmId = vm_id, .DatacenterName = queries::StringOrNull(event.Data.Datacenter.Name)});
  if (!row && row.error().Is(queries::kNoRows)) return kNoInventoryRow;
  return row;
}

}  // namespace

void Handler::VmEvent(http::ResponseWriter& w, const http::Request& r) const {
  // As VmModify: the request's entries, its vCenter session's included, pass one limiter.
  log::RepeatLimiter limited(*Logger);
  Handler request = *this;
  request.Logger = &limited;
  request.lifecycleEvent(w, r);
}

void Handler::lifecycleEvent(http::ResponseWriter& w, const http::Request& r) const {
  models::CloudEventReceived received;
  models::LifecycleReceived more;
  if (!readAndDecode(*this, w, r, received, more, [&] { prettyPrint(log::Bytes{r.Body()}); })) {
    return;
  }
  const models::CloudEvent& event = received.CloudEvent;
  const std::string kind_name(EventKindName(event.Type, more.CloudEvent.Subject));
  const EventKind* kind = FindEventKind(kind_name);
  if (kind == nullptr) {
    if (Monitor != nullptr) Monitor->EventKindUnused();
    Logger->Info("event kind not used", "kind", kind_name, "source", event.Source, "id", event.ID);
    http::Error(w, "event kind " + kind_name + " is not used: nothing stored", 202);
    return;
  }
  switch (kind->action) {
    case EventAction::kCreate:
      return createDecoded(w, received);
    case EventAction::kModify:
      return modifyDecoded(w, received);
    case EventAction::kDelete:
      return deleteDecoded(w, received);
    case EventAction::kChange:
      break;
  }

  const Context ctx = databaseContext();
  const models::EventData& data = event.Data;
  const models::LifecycleData& extra = more.CloudEvent.Data;
  std::vector<Proposed> proposed;
  if (!kind->power.empty()) proposed.push_back({"power", std::string(kind->power), {}});
  if (kind->renames) {
    proposed.push_back(
        {"name", extra.NewName.empty() ? data.VM.Name : extra.NewName, extra.OldName});
  }
  if (kind->places) {
    proposed.push_back({"host", data.Host.Name, extra.SourceHost.Name});
    proposed.push_back({"cluster", data.ComputeResource.Name, {}});
    proposed.push_back({"datacenter", data.Datacenter.Name, extra.SourceDatacenter.Name});
  }
  if (kind->asks_vcenter) {
    // No such event carries the pool or the folder: the vCenter is asked once for both.
    VcenterPlacement asked;
    lookUpVm(event, *ctx.Deadline() - kStoreReserve,
             [&](vcenter::Vcenter& vc, const std::optional<vcenter::VmProperties>& found) {
               if (!found) {
                 Logger->Debug("didn't find VM", "vm_id", event.Data.VM.VM.Value);
                 return;
               }
               asked.resource_pool = found->ResourcePool;
               if (auto path = vc.GetVMFolderPath(found->Vm); !path) {
                 Logger->Error("failed to get vm folder path", "error", path.error());
               } else {
                 asked.folder = std::move(*path);
               }
             });
    proposed.push_back({"resource_pool", std::move(asked.resource_pool), {}});
    proposed.push_back({"folder", std::move(asked.folder), {}});
  }
  if (kind->moves_pool) {
    proposed.push_back({"resource_pool", extra.NewParent.Name, extra.OldParent.Name});
  }

  queries::NullableInt64 change_time = convertEventTime(data.CreatedTime, *Logger);
  if (!change_time.Valid) change_time = {unixNow(), true};
  queries::CreateChangeParams entry{
      .ChangeTime = change_time.Int64,
      .EventType = {kind_name, true},
      .UserName = queries::StringOrNull(data.UserName),
      .CloudId = queries::StringOrNull(event.ID),
      .Source = queries::StringOrNull(event.Source),
      .RecordedTime = unixNow(),
  };

  std::string answer;
  bool repeat = false;
  const Status done = Database->InGroupedTx(ctx, [&](const queries::Queries& q) -> Status {
    // The body may run more than once: each run starts from nothing.
    repeat = false;
    auto row = findRow(q, ctx, event);
    if (!row) return row.error();
    entry.InventoryId = row->Iid;
    std::string changed;
    const auto describe = [&](std::string_view field, const queries::NullableString& old,
                              const std::string& value) {
      changed += (changed.empty() ? ": " : "; ") + std::string(field) + " " +
                 (old.Valid ? old.String : "<unknown>") + " -> " + value;
    };
    // The entries are the record of the delivery: a repeat finds what the first one stored and
    // is answered from it. One that stored nothing leaves nothing to find; taken again, it
    // changes nothing again.
    for (const Proposed& p : proposed) {
      if (p.value.empty()) continue;
      auto earlier = q.GetDeliveredChange(ctx, {.InventoryId = row->Iid,
                                                .Field = std::string(p.field),
                                                .ChangeTime = entry.ChangeTime,
                                                .Source = event.Source,
                                                .CloudId = event.ID});
      if (!earlier && earlier.error().Is(queries::kNoRows)) continue;
      if (!earlier) return earlier.error();
      repeat = true;
      describe(p.field, earlier->OldValue, earlier->NewValue.String);
    }
    for (const Proposed& p : proposed) {
      // Not carried, and the vCenter could not tell.
      if (repeat || p.value.empty()) continue;
      entry.Field = std::string(p.field);
      entry.OldValue = queries::StringOrNull(p.old);
      entry.NewValue = {p.value, true};
      auto old = q.CreateChangeUnlessSame(ctx, entry, rowValue(*row, p.field));
      if (!old && old.error().Is(queries::kNoRows)) continue;
      if (!old) return old.error();
      describe(p.field, *old, p.value);
    }
    answer = "Processed " + kind_name + " for inventory row " + std::to_string(row->Iid) +
             (changed.empty() ? ": nothing changed" : changed) + "\n";
    return Ok();
  });
  if (!done) {
    if (done.error().Is(kNoInventoryRow)) {
      // A VM created moments ago has its row once the job has run for its create event: a
      // power-on right after the creation would be lost with a 202, so the sender is asked to
      // send it again then. Not remembered as a delivery either way, so that a retry is taken.
      auto waiting = Database->Queries().CountPendingEventsOfVm(
          ctx, {.Vcenter = event.Source, .VmId = queries::StringOrNull(data.VM.VM.Value)});
      if (waiting && *waiting > 0) {
        w.Header().set(boost::beast::http::field::retry_after, kRetryRowPending);
        http::Error(w,
                    "the inventory row of VM " + data.VM.VM.Value + " of " + event.Source +
                        " is not written yet (its creation waits for the event job): send the "
                        "event again later",
                    503);
        return;
      }
      Logger->Warn("unable to find existing inventory record for this VM", "vm_id",
                   data.VM.VM.Value, "datacenter", data.Datacenter.Name, "kind", kind_name);
      http::Error(w,
                  "no inventory row for VM " + data.VM.VM.Value + " of " + event.Source +
                      ": nothing stored",
                  202);
      return;
    }
    if (logDatabaseError(*this, w, done.error(), "unable to store the event's changes")) return;
    w.WriteHeader(500);
    w.Write("Error : " + done.error().Text() + "\n");
    return;
  }
  if (repeat) {
    Logger->Info("repeated delivery", "source", event.Source, "id", event.ID, "route",
                 std::string_view(kEventRoute));
  }
  w.WriteHeader(200);
  w.Write(answer);
}

}  // namespace pelorn::handler
