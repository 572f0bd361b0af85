// Totals of the VMs as of a moment, one group per value of a grouping field: how many VMs,
// how many of them powered on, and their vCPUs, RAM and disk as of the moment.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "inventory/as_of.h"
#include "inventory/params.h"
#include "inventory/table.h"

namespace pelorn::inventory {

enum class GroupBy { kVcenter, kDatacenter, kCluster, kResourcePool, kFolder, kPower };

// The parameter's values in GroupBy order: "vcenter", "datacenter", "cluster",
// "resource_pool", "folder" (the exact path), "power" ("on", "off" for powered off or
// suspended, null when unknown); each the VM's value as of the moment (as_of.h).
const std::vector<std::string_view>& GroupByNames();

// Group (text, null for VMs without the field), Vms, PoweredOn (powered on as of the moment),
// Vcpus (sum),
// RamGiB (sum of the MiB / 1024), DiskGiB (sum).
std::span<const Column> SummaryColumns();

// The whole statement: one row per group, ordered by the group value (null first). Reads each
// VM's update rows once, for its three sizes (and its pool when grouped or filtered by it), and
// its changes of power and of the grouping field.
Statement SummaryStatement(const Filters& f, int64_t as_of, GroupBy by);

}  // namespace pelorn::inventory
