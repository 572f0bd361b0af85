// VmModify: a reconfiguration event becomes one Updates row, with its "Ledger" entry, when it
// changes the VM's vCPUs, memory or disks; the new disk total is read from vCenter.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "db/queries/queries.h"
#include "db/queries/records.h"
#include "log/format.h"
#include "log/repeat_limiter.h"
#include "server/handler/config_changes.h"
#include "server/handler/delivery.h"
#include "server/handler/handler.h"
#include "server/handler/ledger.h"
#include "server/handler/request.h"
#include "vcenter/disk.h"
#include "vcenter/vcenter.h"

namespace pelorn::handler {
namespace {

// A decimal int64 with an optional sign, digits only, nothing around it.
std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars takes a minus sign but no plus sign.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<Handler::ChangeEntry> Handler::processConfigChanges(
    const std::string& configChanges) const {
  std::vector<ChangeEntry> entries;
  forEachConfigChange(
      configChanges,
      [&](std::string_view type, std::string_view new_value) {
        entries.push_back({std::string(type), std::string(new_value)});
      },
      [&](std::string_view piece) { Logger->Warn("No regex matches for string", "input", piece); });
  return entries;
}

double Handler::calculateNewDiskSize(models::CloudEventReceived event,
                                     std::chrono::steady_clock::time_point end_by) const {
  const std::string& vm_id = event.CloudEvent.Data.VM.VM.Value;
  // Any failure leaves the size 0.
  double size = 0;
  lookUpVm(event.CloudEvent, end_by,
           [&](vcenter::Vcenter&, const std::optional<vcenter::VmProperties>& vm) {
             if (!vm || !vm->Vm.config) return;
             const vcenter::VmProperties& found = *vm;
             Logger->Debug("Found VM with config, calculating new total disk size", "vmID", vm_id);
             for (const auto& device : found.Vm.config->hardware.device) {
               if (device.kind != "VirtualDisk") continue;
               if (device.backingKind == "VirtualDiskFlatVer2BackingInfo") {
                 Logger->Debug("Adding disk", "size_bytes", device.capacityInBytes, "backing_file",
                               device.backingFileName);
               } else {
                 Logger->Debug("Adding disk, unknown backing type", "size_bytes",
                               device.capacityInBytes);
               }
             }
             size = vcenter::ProvisionedDiskGiB(found.Vm);
           });
  Logger->Debug("Calculated new disk size", "value", size);
  return size;
}

void Handler::lookUpVm(
    const models::CloudEvent& event, std::chrono::steady_clock::time_point end_by,
    const std::function<void(vcenter::Vcenter&, const std::optional<vcenter::VmProperties>&)>&
        answered) const {
  const std::string& vm_id = event.Data.VM.VM.Value;
  Logger->Debug("connecting to vcenter");
  auto vc = vcenter::Vcenter::New(*Logger, Credentials, Monitor);
  vc->EndBy(end_by);
  // A failed login leaves the session without a client; the lookup then finds nothing and the
  // logout is a no-op.
  (void)vc->Login(event.Source);
  auto vm = vc->FindVMByIDWithDatacenter(vm_id, event.Data.Datacenter.Datacenter.Value);
  if (!vm) {
    Logger->Error("Can't locate vm in vCenter", "vmID", vm_id, "error", vm.error());
  } else {
    answered(*vc, *vm);
  }
  if (auto st = vc->Logout(); !st) {
    Logger->Error("unable to logout of vcenter", "error", st.error());
  }
}

void Handler::VmModify(http::ResponseWriter& w, const http::Request& r) const {
  // A body may repeat one bad line millions of times; every entry of the request, the vCenter
  // session's included, passes one limiter, so it logs a few of each and then one count.
  log::RepeatLimiter limited(*Logger);
  Handler request = *this;
  request.Logger = &limited;
  request.modifyEvent(w, r);
}

void Handler::modifyEvent(http::ResponseWriter& w, const http::Request& r) const {
  models::CloudEventReceived received;
  // The raw body is printed, not the partial record: a reconfiguration that fails to decode is
  // usually a forwarder sending a shape of its own, and the bytes show it best.
  if (!readAndDecode(*this, w, r, received, [&] { prettyPrint(log::Bytes{r.Body()}); })) return;
  modifyDecoded(w, received);
}

void Handler::modifyDecoded(http::ResponseWriter& w,
                            const models::CloudEventReceived& received) const {
  const Context ctx = databaseContext();
  const models::CloudEvent& event = received.CloudEvent;
  const models::EventData& data = event.Data;

  if (!data.ConfigChanges) {
    Logger->Warn("Received event contains no config change");
    prettyPrint(received);
    w.WriteHeader(202);
    w.Write("Processed update event but no config changes were found\n");
    return;
  }
  Logger->Debug("Received event contains config change info", "source", event.Source, "vm",
                data.VM.Name);

  queries::CreateUpdateParams params;
  bool found = false;
  // The message is the same for every entry; only a change that names a disk file can have
  // altered the provisioned size.
  const bool names_disk_file = data.FullFormattedMessage.find(".vmdk") != std::string::npos;
  bool disk_changed = false;
  for (const ChangeEntry& change : processConfigChanges(data.ConfigChanges->Modified)) {
    const bool is_cpu = change.type == "config.hardware.numCPU";
    if (is_cpu || change.type == "config.hardware.memoryMB") {
      if (const auto value = parseInt64(change.newValue)) {
        (is_cpu ? params.NewVcpus : params.NewRam) = queries::PositiveOrNull(*value);
        params.UpdateType = "reconfigure";
        found = true;
      } else {
        Logger->Error("Unable to convert new value to int64", "new_value", change.newValue);
      }
    }
    if (change.type.find("config.hardware.device") != std::string::npos && names_disk_file) {
      Logger->Debug("Detected config change for VM disk");
      params.UpdateType = "diskchange";
      disk_changed = found = true;
    }
  }
  // The new total depends on the VM, not on the line that names a disk: one vCenter dialogue
  // per event, however many disk lines it has.
  if (disk_changed) {
    params.NewProvisionedDisk =
        queries::PositiveOrNull(calculateNewDiskSize(received, *ctx.Deadline() - kStoreReserve));
  }

  if (!found) {
    w.WriteHeader(202);
    w.Write("Processed update event but no config changes were of interest\n");
    prettyPrint(log::RawJson{data.ConfigSpec.value_or(""), data.ConfigSpec.has_value()});
    return;
  }

  Logger->Debug("Checking inventory table for VM record");
  auto inventory = Database->Queries().GetInventoryVmId(
      ctx, {.VmId = queries::StringOrNull(data.VM.VM.Value),
            .DatacenterName = queries::StringOrNull(data.Datacenter.Name)});
  if (!inventory) {
    // Without the row the update would be stored unattached, or not at all: better sent again.
    if (logDatabaseError(*this, w, inventory.error(),
                         "unable to find existing inventory record for this VM")) {
      return;
    }
  } else {
    params.InventoryId = queries::PositiveOrNull(inventory->Iid);
  }

  params.UpdateTime = convertEventTime(data.CreatedTime, *Logger);
  params.EventId = queries::StringOrNull(event.ID);
  // Unlike the create route, a key of 0 means the forwarder sent none and is stored as NULL.
  if (data.Key > 0) params.EventKey = {std::to_string(data.Key), true};

  answerInsertOnce<queries::Updates>(
      *this, w, ctx, kVmModifyRoute, event,
      [&](const queries::Queries& q) -> Result<queries::Updates> {
        auto update = q.CreateUpdate(ctx, params);
        if (!update) return update;
        queries::CreateLedgerEntryParams entry =
            eventLedgerEntry("modify", event, update->UpdateTime);
        entry.InventoryId = update->InventoryId;
        entry.UpdateId = {update->Uid, true};
        if (auto st = q.CreateLedgerEntry(ctx, entry); !st) return st.error();
        return update;
      },
      "Processed update event: ");
}

}  // namespace pelorn::handler
