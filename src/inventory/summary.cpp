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
  // The sizes once per VM in the inner select; the outer one only adds them up.
  st.Sql("SELECT g, count(*), COALESCE(sum(p = 1), 0), COALESCE(sum(v), 0), ");
  st.Sql("total(m) / 1024.0, total(d) FROM (SELECT ");
  switch (by) {
    case GroupBy::kVcenter:
      st.Sql("i.\"Vcenter\"");
      break;
    case GroupBy::kDatacenter:
      st.Sql("i.\"Datacenter\"");
      break;
    case GroupBy::kCluster:
      st.Sql("i.\"Cluster\"");
      break;
    case GroupBy::kResourcePool:
      AppendAsOfValue(st, AsOfColumn::kResourcePool, as_of);
      break;
    case GroupBy::kFolder:
      st.Sql("i.\"Folder\"");
      break;
    case GroupBy::kPower:
      st.Sql("CASE i.\"PowerState\" WHEN 1 THEN 'on' WHEN 0 THEN 'off' END");
      break;
  }
  st.Sql(" AS g, i.\"PowerState\" AS p, ");
  AppendAsOfValue(st, AsOfColumn::kVcpus, as_of);
  st.Sql(" AS v, ");
  AppendAsOfValue(st, AsOfColumn::kRamMiB, as_of);
  st.Sql(" AS m, ");
  AppendAsOfValue(st, AsOfColumn::kDiskGiB, as_of);
  st.Sql(" AS d");
  AppendAsOfFrom(st, f, as_of);
  st.Sql(") GROUP BY g ORDER BY g");
  return st;
}

}  // namespace pelorn::inventory
