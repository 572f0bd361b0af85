#include "tasks/process_events.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/queries/queries.h"
#include "db/queries/records.h"
#include "vcenter/vcenter.h"

namespace pelorn::tasks {
namespace {

// Site Recovery Manager marks the placeholder VMs it creates on the recovery site with its own
// extension key. ManagedByInfo carries that key in `extensionKey`; its `type` is only the entity
// kind the extension defines, so the key is what identifies SRM.
constexpr std::string_view kSrmExtensionKey = "com.vmware.vcDr";

constexpr int64_t kBytesPerGiB = 1024;

// The same wall-clock time on the previous calendar day, so the window is 23 or 25 hours long
// across a daylight-saving change.
int64_t oneDayBefore(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday -= 1;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

// Every disk counts in whole GiB, rounded down on its own before the sum.
double wholeGiB(int64_t capacity_bytes) {
  return static_cast<double>(capacity_bytes / kBytesPerGiB / kBytesPerGiB / kBytesPerGiB);
}

std::string_view textOf(const queries::NullableString& v) {
  return v.Valid ? std::string_view(v.String) : std::string_view();
}

// What one event's lookup found; fresh for every event so nothing carries over.
struct VmFacts {
  int32_t numVcpus = 0;
  int32_t numRam = 0;
  double totalDiskGB = 0;
  int64_t srmPlaceholder = 0;
  int64_t isTemplate = 0;
  int64_t poweredOn = 0;
  std::string folderPath;
  bool foundVm = false;
  std::string name;
  std::string resourcePool;
};

class EventRun {
 public:
  EventRun(const Context& ctx, log::Logger& logger, db::Database& database,
           const queries::Events& event)
      : ctx_(ctx), logger_(logger), database_(database), event_(event) {}

  void Process() {
    logger_.Debug("connecting to vcenter");
    auto vc = vcenter::Vcenter::New(logger_);
    if (!vc->Login(event_.Source)) return;  // Login has logged the refusal

    lookUp(*vc);

    if (auto st = vc->Logout(); !st) {
      logger_.Error("unable to logout of vcenter", "error", st.error());
    }

    if (!facts_.foundVm) {
      logger_.Debug("Not adding to Inventory due to missing vcenter config property", "vm_name",
                    textOf(event_.VmName));
      return;
    }
    store();
  }

 private:
  void lookUp(vcenter::Vcenter& vc) {
    auto found = vc.FindVMByIDWithDatacenter(textOf(event_.VmId), textOf(event_.DatacenterId));
    if (!found) {
      logger_.Error("Can't locate vm in vCenter", "vmID", textOf(event_.VmId), "error",
                    found.error());
      return;
    }
    if (!found->has_value()) {
      logger_.Debug("didn't find VM", "vm_id", textOf(event_.VmId));
      return;
    }
    logger_.Debug("found VM");
    const vcenter::VmProperties& props = **found;
    const vcenter::VirtualMachine& vm = props.Vm;
    facts_.name = vm.name;
    facts_.resourcePool = props.ResourcePool;

    if (vm.config) {
      const auto& config = *vm.config;
      facts_.numRam = config.hardware.memoryMB;
      facts_.numVcpus = config.hardware.numCPU;
      for (const auto& device : config.hardware.device) {
        if (device.kind != "VirtualDisk") continue;
        facts_.totalDiskGB += wholeGiB(device.capacityInBytes);
      }
      if (config.managedBy && config.managedBy->extensionKey == kSrmExtensionKey) {
        logger_.Debug("VM ManagedBy indicates managed by SRM");
        facts_.srmPlaceholder = 1;
      }
      facts_.isTemplate = config.template_ ? 1 : 0;
      if (auto path = vc.GetVMFolderPath(vm); !path) {
        logger_.Error("failed to get vm folder path", "error", path.error());
      } else {
        facts_.folderPath = *path;
        logger_.Debug("Found vm folder path", "folder_path", facts_.folderPath);
      }
      facts_.foundVm = true;
    } else {
      logger_.Error("Empty VM config");
    }

    logger_.Debug("VM has runtime data", "power_state", vm.powerState);
    // Only a running VM counts as powered on; suspended and powered-off VMs store 0.
    facts_.poweredOn = vm.powerState == "poweredOn" ? 1 : 0;
  }

  queries::CreateInventoryParams params() const {
    queries::CreateInventoryParams p;
    p.Name = facts_.name;
    p.Vcenter = event_.Source;
    p.VmId = event_.VmId;
    p.EventKey = event_.EventKey;
    p.CloudId = queries::StringOrNull(event_.CloudId);
    p.CreationTime = event_.EventTime;
    p.ResourcePool = queries::StringOrNull(facts_.resourcePool);
    p.VmType = {};
    p.IsTemplate = {facts_.isTemplate, true};
    p.Datacenter = event_.DatacenterName;
    p.Cluster = event_.ComputeResourceName;
    p.Folder = queries::StringOrNull(facts_.folderPath);
    p.ProvisionedDisk = queries::PositiveOrNull(facts_.totalDiskGB);
    p.InitialVcpus = queries::PositiveOrNull(static_cast<int64_t>(facts_.numVcpus));
    p.InitialRam = queries::PositiveOrNull(static_cast<int64_t>(facts_.numRam));
    p.SrmPlaceholder = {facts_.srmPlaceholder, true};
    p.PowerState = {facts_.poweredOn, true};
    return p;
  }

  // The row and the processed mark commit together: a failure of either leaves neither, so a
  // retried event can never add a second row for the same VM.
  void store() {
    logger_.Debug("Adding to Inventory table", "vm_name", textOf(event_.VmName), "vcpus",
                  facts_.numVcpus, "ram", facts_.numRam, "dc", textOf(event_.DatacenterId));
    const queries::CreateInventoryParams p = params();
    logger_.Debug("database params", "params", p);

    enum class Step { kInsert, kMark, kCommit } failed_at = Step::kInsert;
    std::optional<queries::Inventory> row;
    auto st = database_.InTx(ctx_, [&](queries::Queries& q) -> Status {
      auto inserted = q.CreateInventory(ctx_, p);
      if (!inserted) return inserted.error();
      row = *inserted;
      failed_at = Step::kMark;
      if (auto marked = q.UpdateEventsProcessed(ctx_, event_.Eid); !marked) return marked;
      failed_at = Step::kCommit;
      return Ok();
    });
    if (!st) {
      if (failed_at == Step::kMark) {
        logger_.Error("Unable to mark this event as processed", "event_id", event_.Eid, "error",
                      st.error());
      } else {
        logger_.Error("unable to perform database insert", "error", st.error());
      }
      return;
    }
    logger_.Debug("created database record", "insert_result", *row);
    logger_.Debug("Marked event as processed", "event_id", event_.Eid);
  }

  const Context& ctx_;
  log::Logger& logger_;
  db::Database& database_;
  const queries::Events& event_;
  VmFacts facts_;
};

}  // namespace

Status CronTask::RunVmCheck(const Context& ctx, log::Logger& logger) {
  const auto now = std::chrono::system_clock::now();
  const int64_t dateCmp = oneDayBefore(now);
  logger.Debug("Started Events processing", "time", now, "since", dateCmp);

  auto events = Database->Queries().ListUnprocessedEvents(ctx, queries::PositiveOrNull(dateCmp));
  if (!events) {
    logger.Error("Unable to query for unprocessed events", "error", events.error());
    return Ok();
  }

  for (const queries::Events& event : *events) {
    // Shutdown cancels the context only after it gave up waiting for this run: start nothing
    // new, the remaining events stay for the next start.
    if (ctx.Done()) break;
    logger.Debug("Checking event", "event", event);
    EventRun(ctx, *Logger, *Database, event).Process();
  }
  return Ok();
}

}  // namespace pelorn::tasks
