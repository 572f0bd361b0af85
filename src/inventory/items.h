// The VMs as of a moment, one item per "Inventory" row: every column of the row under its own
// name with its stored value (times in Unix seconds), then
//   Created     CreationTime as RFC 3339;
//   Deleted     DeletionTime as RFC 3339 when the VM was deleted by the moment, else null
//               (a later deletion shows only in DeletionTime);
//   LastChange  the latest of the creation, the updates and lifecycle changes up to the moment
//               and a deletion by it;
//   Vcpus, RamMiB, DiskGiB, ResourcePoolAsOf
//               InitialVcpus, InitialRam (MiB), ProvisionedDisk (GiB) and ResourcePool after
//               the updates up to the moment (the pool also after its changes);
//   NameAsOf, DatacenterAsOf, ClusterAsOf, FolderAsOf, HostAsOf, PowerStateAsOf
//               Name, Datacenter, Cluster, Folder, the host (null until a change names one)
//               and the power state ('poweredOn', 'poweredOff', 'suspended'; the stored
//               PowerState 1/0 before any change) after the lifecycle changes up to the moment
//               (as_of.h's AsOfColumn).
// The filters judge these as-of values. Name, ResourcePool, PowerState and the placement keep the
// stored value like the other stored columns, so that an item posted to /api/import/vm stores the
// row it came from (the import reads InitialVcpus, InitialRam, ProvisionedDisk and ResourcePool as
// the values at creation); the as-of pool has its own name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/queries/queries.h"
#include "inventory/as_of.h"
#include "inventory/paging.h"
#include "inventory/params.h"
#include "inventory/table.h"

namespace pelorn::inventory {

// The item fields in answer order; an index into ItemColumns().
enum ItemField : std::size_t {
  kItemIid,
  kItemName,
  kItemVcenter,
  kItemVmId,
  kItemEventKey,
  kItemCloudId,
  kItemCreationTime,
  kItemDeletionTime,
  kItemResourcePool,
  kItemVmType,
  kItemDatacenter,
  kItemCluster,
  kItemFolder,
  kItemProvisionedDisk,
  kItemInitialVcpus,
  kItemInitialRam,
  kItemSrmPlaceholder,
  kItemIsTemplate,
  kItemPowerState,
  kItemCreated,
  kItemDeleted,
  kItemLastChange,
  kItemVcpus,
  kItemRamMiB,
  kItemDiskGiB,
  kItemResourcePoolAsOf,
  kItemNameAsOf,
  kItemDatacenterAsOf,
  kItemClusterAsOf,
  kItemFolderAsOf,
  kItemHostAsOf,
  kItemPowerStateAsOf,
  kItemFieldCount,
};

std::span<const Column> ItemColumns();

// Whether the field can be NULL (everything but Iid, Name, NameAsOf and Vcenter).
bool ItemNullable(std::size_t field);

// Appends the SQL value of one field for row i as of `as_of`.
void AppendItemExpr(Statement& st, std::size_t field, int64_t as_of);

// Appends "SELECT <every field>"; AppendAsOfFrom goes on from there.
void AppendItemSelect(Statement& st, int64_t as_of);

// The list's rows at `as_of` under `f`, in `sort`'s order with ties by row id, those after
// `after` only when given: the statement of the export, and of a page once its caller appends
// the LIMIT. Every field is selected (AppendItemSelect); a computed field is ordered by its place
// in the select list, so that SQLite sorts by the value it computed instead of computing it
// again.
Statement ItemsStatement(const Filters& f, int64_t as_of, const Sort& sort,
                         const std::optional<Cursor>& after);

// Row `iid` as of `as_of`, whether deleted or not: the item of one VM's page and route.
Statement ItemStatement(int64_t iid, int64_t as_of);
// The other rows of the same VM as row `iid` (same "Vcenter" and "VmId"; a row without a VM id
// has none) as of `as_of`, oldest row first.
Statement RelatedStatement(int64_t iid, int64_t as_of);

// Reads the cells of one row of AppendItemSelect into `row` (resized to kItemFieldCount).
void ReadItem(queries::RowReader& r, std::vector<Cell>& row);

// Reads a row into cells by the columns' types.
void ReadCells(queries::RowReader& r, std::span<const Column> columns, std::vector<Cell>& row);

}  // namespace pelorn::inventory
