#include "server/handler/event_kinds.h"

#include <algorithm>

#include "server/models/models.h"

namespace pelorn::handler {
namespace {

constexpr std::string_view kOn = "poweredOn";
constexpr std::string_view kOff = "poweredOff";
constexpr std::string_view kSuspended = "suspended";

// A guest shutdown ends in power-off, which vCenter logs as a VmPoweredOffEvent as well: taking
// both stores the change once, since an entry is written only when the state differs. DRS moves
// a VM between the hosts of its cluster, and HA restarts it on another host of it: neither
// changes its pool or folder, so neither asks the vCenter.
constexpr EventKind kKinds[] = {
    {"VmCreatedEvent", EventAction::kCreate},
    {"VmClonedEvent", EventAction::kCreate},
    {"VmDeployedEvent", EventAction::kCreate},
    {"VmRegisteredEvent", EventAction::kCreate},
    {"VmReconfiguredEvent", EventAction::kModify},
    {"VmRemovedEvent", EventAction::kDelete},
    {"VmPoweredOnEvent", EventAction::kChange, kOn},
    {"DrsVmPoweredOnEvent", EventAction::kChange, kOn},
    {"VmRestartedOnAlternateHostEvent", EventAction::kChange, kOn, false, true},
    {"VmPoweredOffEvent", EventAction::kChange, kOff},
    {"VmGuestShutdownEvent", EventAction::kChange, kOff},
    {"VmSuspendedEvent", EventAction::kChange, kSuspended},
    {"VmRenamedEvent", EventAction::kChange, {}, true},
    {"VmMigratedEvent", EventAction::kChange, {}, false, true, true},
    {"DrsVmMigratedEvent", EventAction::kChange, {}, false, true},
    {"VmRelocatedEvent", EventAction::kChange, {}, false, true, true},
    {"VmResourcePoolMovedEvent", EventAction::kChange, {}, false, false, false, true},
};

constexpr std::string_view kRouterType = "com.vmware.event.router/event";
constexpr std::string_view kTypePrefix = "com.vmware.vsphere.";

}  // namespace

std::span<const EventKind> EventKinds() { return kKinds; }

const EventKind* FindEventKind(std::string_view name) {
  const auto it = std::ranges::find(kKinds, name, &EventKind::name);
  return it == std::end(kKinds) ? nullptr : &*it;
}

bool EventMayWaitOnVcenter(const http::Request& r) {
  // Real events are a few KiB, a reconfiguration with its whole ConfigSpec some hundred; a body
  // near the 16 MiB limit would hold the connection's thread, and every connection on it, for
  // its decode.
  if (r.Body().size() > kJudgedBodyBytes) return true;
  models::LifecycleReceived event;
  if (!models::Decode(r.Body(), r.msg, event)) return false;
  const EventKind* kind =
      FindEventKind(EventKindName(event.CloudEvent.Type, event.CloudEvent.Subject));
  if (kind == nullptr) return false;
  // The modify route asks the vCenter only for a change that names a disk file.
  if (kind->action == EventAction::kModify) {
    return event.CloudEvent.Data.FullFormattedMessage.find(".vmdk") != std::string::npos;
  }
  return kind->asks_vcenter;
}

std::string_view EventKindName(std::string_view type, std::string_view subject) {
  if (type == kRouterType) return subject;
  if (!type.starts_with(kTypePrefix)) return type;
  type.remove_prefix(kTypePrefix.size());
  const std::size_t dot = type.rfind('.');
  if (dot != std::string_view::npos && dot + 2 < type.size() && type[dot + 1] == 'v' &&
      std::all_of(type.begin() + dot + 2, type.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    type = type.substr(0, dot);
  }
  return type;
}

}  // namespace pelorn::handler
