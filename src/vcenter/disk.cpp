/*
 * Sums disk capacities after an integer division per disk, so two disks of 1.5 GiB count as 2 and
 * not 3.
 */
#include "vcenter/disk.h"

#include <cstdint>

namespace pelorn::vcenter {
namespace {

constexpr int64_t kBytesPerGiB = int64_t{1} << 30;

}  // namespace

double ProvisionedDiskGiB(const VirtualMachine& vm) {
  double total = 0;
  if (!vm.config) return total;
  for (const VirtualDevice& device : vm.config->hardware.device) {
    if (device.kind != "VirtualDisk") continue;
    total += static_cast<double>(device.capacityInBytes / kBytesPerGiB);
  }
  return total;
}

}  // namespace pelorn::vcenter
