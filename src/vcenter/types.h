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
  std::optional<ManagedObjectReference> host;  // runtime.host, read by the sweep only
};

struct VmProperties {
  VirtualMachine Vm;
  std::string ResourcePool;  // the pool's name; empty when none or unreadable
};

// One VM as a sweep of the whole vCenter lists it, its references resolved to the names the
// inventory stores. Kept per VM for the whole sweep, so it holds no device list.
struct VmSummary {
  std::string id;  // the reference's value, e.g. "vm-57"
  std::string name;
  bool hasConfig = false;  // without config the VM gets no row, as in the event job
  int32_t numCPU = 0;
  int32_t memoryMB = 0;
  double diskGiB = 0;  // ProvisionedDiskGiB (vcenter/disk.h)
  bool isTemplate = false;
  bool srmPlaceholder = false;  // config.managedBy names Site Recovery Manager
  bool poweredOn = false;
  std::string resourcePool;  // the pool's name; empty when none
  std::string folder;        // "/vm/A", as GetVMFolderPath gives it
  std::string datacenter;    // the datacenter's name
  std::string cluster;       // the host's compute resource's name
};

// Site Recovery Manager marks the placeholder VMs it creates on the recovery site with its own
// extension key in config.managedBy.extensionKey.
inline constexpr char kSrmExtensionKey[] = "com.vmware.vcDr";

}  // namespace pelorn::vcenter
