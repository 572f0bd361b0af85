// The usage report's read and rows: which VMs count, in one statement over a read connection
// fed to the integrator (usage.h), and the columns the three answer forms share.
//
// The VMs counted are those alive at some moment of the period, counted up to the period's end
// or now, whichever is earlier (UsagePeriod), that pass the list's filters, which judge a VM by
// its values as of the last moment counted (as_of.h). Grouped by resource pool, folder, cluster
// or datacenter, a VM's hours go to the group it was in at each moment (the created one
// replaced by each "Changes" entry of that field, and for the pool also by each update's
// "NewResourcePool"), so a move splits them between the two. A VM is powered on from its
// creation when its row's PowerState is 1, and then as each "power" entry says.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "db/queries/queries.h"
#include "inventory/as_of.h"
#include "inventory/params.h"
#include "inventory/table.h"
#include "inventory/usage.h"

namespace pelorn::inventory {

enum class UsageGroupBy { kVm, kFolder, kResourcePool, kCluster, kDatacenter, kVcenter };
// The group_by values, in the enum's order.
inline constexpr std::array<std::string_view, 6> kUsageGroupByNames = {
    "vm", "folder", "resource_pool", "cluster", "datacenter", "vcenter"};

struct UsageRequest {
  UsagePeriod period;
  UsageGroupBy group_by = UsageGroupBy::kVm;
  Filters filters;  // `state` is not consulted: the period says which VMs count
};

// Each group's sums ordered by Group (a VM without a value in the grouping column is in the
// null group, first). Each VM is its own group for kVm, keyed by its name and row id. Reads the
// rows in ("Iid", "UpdateTime", "Uid") order in one pass, holding one VM at a time.
Result<std::vector<std::pair<UsageKey, UsageHours>>> ReadUsage(const Context& ctx,
                                                               queries::DBTX& db,
                                                               const UsageRequest& req);

// The groups of ReadUsage and, from the same pass, the hours of all of them per UTC day of the
// period (UsageIntegrator::Days).
struct UsageReport {
  std::vector<std::pair<UsageKey, UsageHours>> groups;
  std::vector<UsageHours> days;
};
Result<UsageReport> ReadUsageByDay(const Context& ctx, queries::DBTX& db, const UsageRequest& req);

// The one statement ReadUsage runs, for a period that ends (to or now) after its start: the
// VMs' rows with their updates before the end, in ("Iid", "UpdateTime", "Uid") order, which its
// plan gets from the indexes without a sort.
Statement UsageStatement(const UsageRequest& req);

// The power and regrouping entries of "Changes" that ReadUsage reads before UsageStatement
// (all VMs' entries before the end, in ("InventoryId", "ChangeTime", "Cid") order): held in
// memory for the pass, so its memory grows with those entries, not with the VMs.
Statement UsageChangesStatement(const UsageRequest& req);

// "Group", for kVm also "Iid" and "Name", then "VmHours", "VcpuHours", "RamGiBHours",
// "DiskGiBHours", "PoweredOnHours", "OnVcpuHours", "OnRamGiBHours".
std::span<const Column> UsageColumns(UsageGroupBy group_by);
// One group's cells, in UsageColumns' order.
std::vector<Cell> UsageCells(UsageGroupBy group_by, const UsageKey& key, const UsageHours& hours);

}  // namespace pelorn::inventory
