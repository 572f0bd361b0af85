// The provisioned disk size the inventory and update rows store, from a VM's properties.
#pragma once

#include "vcenter/types.h"

namespace pelorn::vcenter {

// The sum over the VM's VirtualDisk devices, each counted in whole GiB (rounded down on its
// own) before the sum; 0 when the VM has no config or no disk.
double ProvisionedDiskGiB(const VirtualMachine& vm);

}  // namespace pelorn::vcenter
