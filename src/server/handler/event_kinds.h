// The vCenter event kinds that POST /api/event takes, and what each does: the one list that the
// route, its tests and the README's table read. Constant data, shared by all threads.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "server/http/http.h"

namespace pelorn::handler {

// Where an event of a kind goes.
enum class EventAction {
  kCreate,  // as /api/event/vm/create: an Events row for the job
  kModify,  // as /api/event/vm/modify: an Updates row when vCPUs, memory or disks changed
  kDelete,  // as /api/event/vm/delete: the row's DeletionTime
  kChange,  // "Changes" entries for what `power`, `renames` and `places` say
};

struct EventKind {
  std::string_view name;  // the vSphere event type, "VmPoweredOnEvent"
  EventAction action;
  // For kChange: the power state from the event on ('poweredOn', 'poweredOff', 'suspended'),
  // empty when the kind leaves it; whether it renames the VM (OldName, NewName); whether it
  // places it anew (host, cluster and datacenter from the event, which carries no pool and no
  // folder) and whether the vCenter is asked for those two, which a move within the cluster
  // (DRS, an HA restart) leaves as they were; whether it moves the VM to another resource pool
  // (OldParent, NewParent), the rest of its placement staying.
  std::string_view power = {};
  bool renames = false;
  bool places = false;
  bool asks_vcenter = false;
  bool moves_pool = false;
};

// Every kind taken, in the README's order.
std::span<const EventKind> EventKinds();

// The kind named `name`, or nullptr for one the route does not use.
const EventKind* FindEventKind(std::string_view name);

// Whether an /api/event request may wait on a vCenter, from its kind: a reconfiguration whose
// message names a disk file (the modify route's disk lookup), a placement that asks for its pool
// and folder;
// a body that does not decode, and every other kind, is answered without one. Decodes the body,
// for the server's choice of a slot, which comes before the handler on the connection's thread:
// a body larger than kJudgedBodyBytes is not decoded there and counts as one that may wait.
inline constexpr std::size_t kJudgedBodyBytes = 256 * 1024;
bool EventMayWaitOnVcenter(const http::Request& r);

// The event's kind from its CloudEvent attributes: the `subject` under the old router type
// "com.vmware.event.router/event"; else the type without the "com.vmware.vsphere." prefix and
// the ".v<version>" suffix ("com.vmware.vsphere.DrsVmPoweredOnEvent.v0"); else the type as it is.
std::string_view EventKindName(std::string_view type, std::string_view subject);

}  // namespace pelorn::handler
