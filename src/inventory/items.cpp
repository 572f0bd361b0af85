/*
 * Builds the SQL that yields one item per "Inventory" row as of a moment, and reads the result
 * rows back into cells. AppendItemExpr knows the SQL of each field; AppendItemSelect strings them
 * together in the order of ItemField, and the list, single-row and related-row statements each add
 * their own FROM and WHERE. Reading goes by position, so the enum, the column table and the select
 * list must keep the same order. Arguments are bound in the order in which their "?" appear, so
 * pieces must be appended in the order of the text.
 */
#include "inventory/items.h"

namespace pelorn::inventory {

namespace {

constexpr Column kColumns[] = {
    {"Iid", ColumnType::kInteger},
    {"Name", ColumnType::kText},
    {"Vcenter", ColumnType::kText},
    {"VmId", ColumnType::kText},
    {"EventKey", ColumnType::kText},
    {"CloudId", ColumnType::kText},
    {"CreationTime", ColumnType::kInteger},
    {"DeletionTime", ColumnType::kInteger},
    {"ResourcePool", ColumnType::kText},
    {"VmType", ColumnType::kText},
    {"Datacenter", ColumnType::kText},
    {"Cluster", ColumnType::kText},
    {"Folder", ColumnType::kText},
    {"ProvisionedDisk", ColumnType::kReal},
    {"InitialVcpus", ColumnType::kInteger},
    {"InitialRam", ColumnType::kInteger},
    {"SrmPlaceholder", ColumnType::kInteger},
    {"IsTemplate", ColumnType::kInteger},
    {"PowerState", ColumnType::kInteger},
    {"Created", ColumnType::kTime},
    {"Deleted", ColumnType::kTime},
    {"LastChange", ColumnType::kTime},
    {"Vcpus", ColumnType::kInteger},
    {"RamMiB", ColumnType::kInteger},
    {"DiskGiB", ColumnType::kReal},
    {"ResourcePoolAsOf", ColumnType::kText},
    {"NameAsOf", ColumnType::kText},
    {"DatacenterAsOf", ColumnType::kText},
    {"ClusterAsOf", ColumnType::kText},
    {"FolderAsOf", ColumnType::kText},
    {"HostAsOf", ColumnType::kText},
    {"PowerStateAsOf", ColumnType::kText},
};
// Catches a column added to only one of the table and the enum, but not two entries in a different
// order.
static_assert(std::size(kColumns) == kItemFieldCount);

// Below every stored time: max() of SQLite gives NULL when any argument is NULL.
constexpr std::string_view kNever = "-9223372036854775808";

}  // namespace

std::span<const Column> ItemColumns() { return kColumns; }

// Paging adds its NULL handling on the strength of this answer. If a field with NULLs were
// reported as free of them, a descending page after a cursor would lose those rows, since
// comparing a NULL key is never true.
bool ItemNullable(std::size_t field) {
  return field != kItemIid && field != kItemName && field != kItemNameAsOf && field != kItemVcenter;
}

void AppendItemExpr(Statement& st, std::size_t field, int64_t as_of) {
  switch (field) {
    case kItemCreated:
      st.Sql("i.\"CreationTime\"");
      return;
    case kItemDeleted:
      // There is no ELSE, so the value is NULL otherwise: a deletion at 500 shows as 500 from
      // moment 500 on and as NULL at 499.
      st.Sql("CASE WHEN i.\"DeletionTime\" <= ").Bind(as_of).Sql(" THEN i.\"DeletionTime\" END");
      return;
    case kItemLastChange:
      // Each missing source counts as kNever so that it cannot turn max() into NULL, and NULLIF
      // turns the result back into NULL when all are missing. For a creation at 100, an update at
      // 250, no change and a deletion at 400, moment 300 gives 250 and moment 400 gives 400.
      st.Sql("NULLIF(max(COALESCE(i.\"CreationTime\", ").Sql(kNever).Sql("), COALESCE(");
      st.Sql("(SELECT u.\"UpdateTime\" FROM \"Updates\" AS u WHERE u.\"InventoryId\" = i.\"Iid\"");
      st.Sql(" AND u.\"UpdateTime\" <= ").Bind(as_of);
      st.Sql(" ORDER BY u.\"UpdateTime\" DESC LIMIT 1), ").Sql(kNever).Sql("), COALESCE(");
      st.Sql("(SELECT max(c.\"ChangeTime\") FROM \"Changes\" AS c WHERE c.\"InventoryId\" = ");
      st.Sql("i.\"Iid\" AND c.\"ChangeTime\" <= ").Bind(as_of).Sql("), ").Sql(kNever).Sql("), ");
      st.Sql("CASE WHEN i.\"DeletionTime\" <= ").Bind(as_of);
      st.Sql(" THEN i.\"DeletionTime\" ELSE ").Sql(kNever).Sql(" END), ").Sql(kNever).Sql(")");
      return;
    case kItemVcpus:
      AppendAsOfValue(st, AsOfColumn::kVcpus, as_of);
      return;
    case kItemRamMiB:
      AppendAsOfValue(st, AsOfColumn::kRamMiB, as_of);
      return;
    case kItemDiskGiB:
      AppendAsOfValue(st, AsOfColumn::kDiskGiB, as_of);
      return;
    case kItemResourcePoolAsOf:
      AppendAsOfValue(st, AsOfColumn::kResourcePool, as_of);
      return;
    case kItemNameAsOf:
      AppendAsOfValue(st, AsOfColumn::kName, as_of);
      return;
    case kItemDatacenterAsOf:
      AppendAsOfValue(st, AsOfColumn::kDatacenter, as_of);
      return;
    case kItemClusterAsOf:
      AppendAsOfValue(st, AsOfColumn::kCluster, as_of);
      return;
    case kItemFolderAsOf:
      AppendAsOfValue(st, AsOfColumn::kFolder, as_of);
      return;
    case kItemHostAsOf:
      AppendAsOfValue(st, AsOfColumn::kHost, as_of);
      return;
    case kItemPowerStateAsOf:
      AppendAsOfValue(st, AsOfColumn::kPower, as_of);
      return;
    // A new computed field needs a case of its own above; here its name would be taken for a
    // column of the table.
    default:
      // The stored columns, named as in the table.
      st.Sql("i.\"").Sql(kColumns[field].name).Sql("\"");
      return;
  }
}

void AppendItemSelect(Statement& st, int64_t as_of) {
  st.Sql("SELECT ");
  for (std::size_t f = 0; f < kItemFieldCount; ++f) {
    if (f > 0) st.Sql(", ");
    AppendItemExpr(st, f, as_of);
  }
}

Statement ItemsStatement(const Filters& f, int64_t as_of, const Sort& sort,
                         const std::optional<Cursor>& after) {
  const std::size_t field = sort.field;
  // Relies on the enum keeping the computed fields together from kItemLastChange on. Created lies
  // before them and is a plain column, so it is ordered by that column directly.
  const bool computed = field == kItemDeleted || field >= kItemLastChange;
  const AppendExpr key = [field, as_of](Statement& st) { AppendItemExpr(st, field, as_of); };
  const AppendExpr order_key = [&](Statement& st) {
    if (computed) {
      // Places in ORDER BY count from 1: kItemVcpus is index 22 and is ordered by "23".
      st.Sql(std::to_string(field + 1));
    } else {
      key(st);
    }
  };
  constexpr std::string_view kId = "i.\"Iid\"";
  Statement st;
  AppendItemSelect(st, as_of);
  AppendAsOfFrom(st, f, as_of);
  // A WHERE clause cannot name a select-list place, so the cursor condition gets the full
  // expression even for a computed field. It extends the WHERE that AppendAsOfFrom opened, and so
  // must come before the ORDER BY.
  if (after) AppendAfter(st, key, kId, ItemNullable(field), sort.descending, *after);
  AppendOrderBy(st, order_key, kId, ItemNullable(field), sort.descending);
  return st;
}

// Every cell is overwritten, with an empty one for NULL, so the same vector can serve row after
// row. The reads must follow the select list one for one, because each takes the next column.
void ReadCells(queries::RowReader& r, std::span<const Column> columns, std::vector<Cell>& row) {
  row.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    switch (columns[i].type) {
      case ColumnType::kText: {
        queries::NullableString v;
        r.Read(v);
        row[i] = v.Valid ? Cell(std::move(v.String)) : Cell();
        break;
      }
      case ColumnType::kReal: {
        queries::NullableFloat64 v;
        r.Read(v);
        row[i] = v.Valid ? Cell(v.Float64) : Cell();
        break;
      }
      case ColumnType::kInteger:
      // A time stays a number of Unix seconds here; turning it into text is left to whoever writes
      // the cell.
      case ColumnType::kTime: {
        queries::NullableInt64 v;
        r.Read(v);
        row[i] = v.Valid ? Cell(v.Int64) : Cell();
        break;
      }
    }
  }
}

// No condition on creation or deletion: the row is found at any moment, and `as_of` only affects
// the computed fields.
Statement ItemStatement(int64_t iid, int64_t as_of) {
  Statement st;
  AppendItemSelect(st, as_of);
  st.Sql(" FROM \"Inventory\" AS i WHERE i.\"Iid\" = ").Bind(iid);
  return st;
}

Statement RelatedStatement(int64_t iid, int64_t as_of) {
  Statement st;
  AppendItemSelect(st, as_of);
  st.Sql(" FROM \"Inventory\" AS i WHERE i.\"Iid\" <> ").Bind(iid);
  // A row value holding a NULL never compares as equal, so a row without a VM id matches nothing.
  // The same goes for an unknown `iid`, where the subquery yields no row.
  st.Sql(" AND (i.\"Vcenter\", i.\"VmId\") = (SELECT o.\"Vcenter\", o.\"VmId\" FROM ");
  st.Sql("\"Inventory\" AS o WHERE o.\"Iid\" = ").Bind(iid).Sql(") ORDER BY i.\"Iid\"");
  return st;
}

void ReadItem(queries::RowReader& r, std::vector<Cell>& row) { ReadCells(r, kColumns, row); }

}  // namespace pelorn::inventory
