#include "inventory/summary.h"

namespace pelorn::inventory {

namespace {

constexpr Column kColumns[] = {
    {"Group", ColumnType::kText},        {"Vms", ColumnType::kInteger},
    {"PoweredOn", ColumnType::kInteger}, {"Vcpus", ColumnType::kInteger},
    {"RamGiB", ColumnType::kReal},       {"DiskGiB", ColumnType::kReal},
};

}  // namespace

const std::vector<std::string_view>& GroupByNames() {
  static const std::vector<std::string_view> names = {"vcenter",       "datacenter", "cluster",
                                                      "resource_pool", "folder",     "power"};
  return names;
}

std::span<const Column> SummaryColumns() { return kColumns; }

Statement SummaryStatement(const Filters& f, int64_t as_of, GroupBy by) {
  Statement st;
  // The sizes and the power state once per VM in the inner select; the outer one only adds them
  // up (and names the power group, from the state it has there). Grouped otherwise, the inner
  // select hands on only whether the VM is on: less for SQLite's sort to hold.
  const bool by_power = by == GroupBy::kPower;
  st.Sql("SELECT ");
  st.Sql(by_power ? "CASE WHEN p = 'poweredOn' THEN 'on' WHEN p IS NOT NULL THEN 'off' END" : "g");
  st.Sql(" AS grp, count(*), COALESCE(sum(");
  st.Sql(by_power ? "p = 'poweredOn'" : "p");
  st.Sql("), 0), COALESCE(sum(v), 0), ");
  st.Sql("total(m) / 1024.0, total(d) FROM (SELECT ");
  switch (by) {
    case GroupBy::kVcenter:
      st.Sql("i.\"Vcenter\"");
      break;
    case GroupBy::kDatacenter:
      AppendAsOfValue(st, AsOfColumn::kDatacenter, as_of);
      break;
    case GroupBy::kCluster:
      AppendAsOfValue(st, AsOfColumn::kCluster, as_of);
      break;
    case GroupBy::kResourcePool:
      AppendAsOfValue(st, AsOfColumn::kResourcePool, as_of);
      break;
    case GroupBy::kFolder:
      AppendAsOfValue(st, AsOfColumn::kFolder, as_of);
      break;
    case GroupBy::kPower:
      st.Sql("NULL");
      break;
  }
  st.Sql(" AS g, ");
  AppendAsOfValue(st, AsOfColumn::kPower, as_of);
  st.Sql(by_power ? " AS p, " : " = 'poweredOn' AS p, ");
  AppendAsOfValue(st, AsOfColumn::kVcpus, as_of);
  st.Sql(" AS v, ");
  AppendAsOfValue(st, AsOfColumn::kRamMiB, as_of);
  st.Sql(" AS m, ");
  AppendAsOfValue(st, AsOfColumn::kDiskGiB, as_of);
  st.Sql(" AS d");
  AppendAsOfFrom(st, f, as_of);
  // "LIMIT -1" keeps SQLite from flattening the inner select into the outer one, which would
  // copy each as-of subquery to every place the outer select names its column (the group key
  // twice, the power state once or twice) and look it up that many times per VM; as a
  // co-routine each is looked up once.
  st.Sql(" LIMIT -1) GROUP BY grp ORDER BY grp");
  return st;
}

}  // namespace pelorn::inventory
