// The vSphere records a VM lookup gives: the VirtualMachine properties this service reads and
// the references between managed objects. Plain values, free of any I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorn::vcenter {

struct ManagedObjectReference {
  std::string Type;
  std::string Value;

  // "Type:Value", the reference's form in log entries.
  std::string Text() const { return Type + ":" + Value; }
  bool operator==(const ManagedObjectReference&) const = default;
};

// One entry of config.hardware.device; only VirtualDisk entries carry a capacity.
struct VirtualDevice {
  std::string kind;             // the xsi:type, e.g. "VirtualDisk"
  int64_t capacityInBytes = 0;  // VirtualDisk only; 0 when the server reports none
  std::string backingKind;      // the backing's xsi:type, e.g. "VirtualDiskFlatVer2BackingInfo"
  std::string backingFileName;  // the backing's fileName, when it has one
};

struct ManagedByInfo {
  std::string extensionKey;
  std::string type;
};

struct VirtualHardware {
  int32_t numCPU = 0;
  int32_t memoryMB = 0;
  std::vector<VirtualDevice> device;
};

struct VirtualMachineConfigInfo {
  bool template_ = false;  // config.template
  VirtualHardware hardware;
  std::optional<ManagedByInfo> managedBy;
};

// The VirtualMachine properties this service reads; everything else is dropped while parsing.
struct VirtualMachine {
  ManagedObjectReference self;
  std::string name;
  std::optional<ManagedObjectReference> parent;
  std::optional<ManagedObjectReference> resourcePool;
  std::optional<VirtualMachineConfigInfo> config;
  std::string powerState;  // runtime.powerState: "poweredOn", "poweredOff", "suspended" or ""
};

struct VmProperties {
  VirtualMachine Vm;
  std::string ResourcePool;  // the pool's name; empty when none or unreadable
};

}  // namespace pelorn::vcenter
