#include "inventory/usage_report.h"

#include <algorithm>

namespace pelorn::inventory {

namespace {

// The "Inventory" column each grouping reads, in UsageGroupBy's order.
constexpr std::string_view kGroupColumns[] = {"Name",    "Folder",     "ResourcePool",
                                              "Cluster", "Datacenter", "Vcenter"};

// The "Changes" field that moves a VM between groups, in UsageGroupBy's order: none for a VM of
// its own (its row names it) and for the vCenter (no event moves a VM between vCenters).
constexpr std::string_view kGroupChanges[] = {"",
                                              ChangeFieldName(AsOfColumn::kFolder),
                                              ChangeFieldName(AsOfColumn::kResourcePool),
                                              ChangeFieldName(AsOfColumn::kCluster),
                                              ChangeFieldName(AsOfColumn::kDatacenter),
                                              ""};

constexpr Column kVmColumns[] = {
    {"Group", ColumnType::kText},        {"Iid", ColumnType::kInteger},
    {"Name", ColumnType::kText},         {"VmHours", ColumnType::kReal},
    {"VcpuHours", ColumnType::kReal},    {"RamGiBHours", ColumnType::kReal},
    {"DiskGiBHours", ColumnType::kReal}, {"PoweredOnHours", ColumnType::kReal},
    {"OnVcpuHours", ColumnType::kReal},  {"OnRamGiBHours", ColumnType::kReal},
};
constexpr Column kGroupColumnsOut[] = {
    {"Group", ColumnType::kText},        {"VmHours", ColumnType::kReal},
    {"VcpuHours", ColumnType::kReal},    {"RamGiBHours", ColumnType::kReal},
    {"DiskGiBHours", ColumnType::kReal}, {"PoweredOnHours", ColumnType::kReal},
    {"OnVcpuHours", ColumnType::kReal},  {"OnRamGiBHours", ColumnType::kReal},
};

std::optional<int64_t> value(const queries::NullableInt64& v) {
  return v.Valid ? std::optional<int64_t>(v.Int64) : std::nullopt;
}
std::optional<double> value(const queries::NullableFloat64& v) {
  return v.Valid ? std::optional<double>(v.Float64) : std::nullopt;
}
std::optional<std::string> value(queries::NullableString& v) {
  return v.Valid ? std::optional<std::string>(std::move(v.String)) : std::nullopt;
}

}  // namespace

Statement UsageStatement(const UsageRequest& req) {
  // The VMs in the inner select, flattened by SQLite into a scan of "Inventory" in row id
  // order; each one's updates before the end through the covering "UpdatesUsage" index, whose
  // order is the integrator's, so nothing is sorted and no table row of "Updates" is read.
  Statement st;
  const int64_t end = std::min(req.period.to, req.period.now);
  const bool by_pool = req.group_by == UsageGroupBy::kResourcePool;
  st.Sql("SELECT v.\"Iid\", v.\"Group\", v.\"CreationTime\", v.\"DeletionTime\", ");
  st.Sql("v.\"InitialVcpus\", v.\"InitialRam\", v.\"ProvisionedDisk\", u.\"UpdateTime\", ");
  st.Sql("u.\"NewVcpus\", u.\"NewRam\", u.\"NewProvisionedDisk\", ");
  st.Sql(by_pool ? "u.\"NewResourcePool\"" : "NULL");
  st.Sql(", v.\"PowerState\" FROM (SELECT i.\"Iid\", i.\"");
  st.Sql(kGroupColumns[static_cast<int>(req.group_by)]);
  st.Sql("\" AS \"Group\", i.\"CreationTime\", i.\"DeletionTime\", i.\"InitialVcpus\", ");
  st.Sql("i.\"InitialRam\", i.\"ProvisionedDisk\", i.\"PowerState\"");
  Filters f = req.filters;
  f.state = State::kAll;
  // Created before the end, as of its last second, and not deleted by the start.
  AppendAsOfFrom(st, f, end - 1);
  st.Sql(" AND (i.\"DeletionTime\" IS NULL OR i.\"DeletionTime\" > ").Bind(req.period.from);
  st.Sql(")) AS v LEFT JOIN \"Updates\" AS u ON u.\"InventoryId\" = v.\"Iid\" AND ");
  st.Sql("u.\"UpdateTime\" < ").Bind(end);
  st.Sql(" ORDER BY v.\"Iid\", u.\"UpdateTime\", u.\"Uid\"");
  return st;
}

Statement UsageChangesStatement(const UsageRequest& req) {
  Statement st;
  const int64_t end = std::min(req.period.to, req.period.now);
  st.Sql("SELECT c.\"InventoryId\", c.\"ChangeTime\", c.\"Field\" = '");
  st.Sql(ChangeFieldName(AsOfColumn::kPower)).Sql("', c.\"NewValue\" ");
  st.Sql("FROM \"Changes\" AS c WHERE c.\"Field\" IN ('").Sql(ChangeFieldName(AsOfColumn::kPower));
  st.Sql("'");
  const std::string_view regroup = kGroupChanges[static_cast<int>(req.group_by)];
  if (!regroup.empty()) st.Sql(", '").Sql(regroup).Sql("'");
  st.Sql(") AND c.\"ChangeTime\" < ").Bind(end);
  st.Sql(" AND c.\"NewValue\" IS NOT NULL ORDER BY c.\"InventoryId\", c.\"ChangeTime\", c.\"Cid\"");
  return st;
}

namespace {

// One entry of UsageChangesStatement.
// Held for the whole pass, one per power entry (most of them), so kept to three numbers: the
// group a move names is in a list of its own.
struct Change {
  static constexpr int64_t kOff = -1;
  static constexpr int64_t kOn = -2;
  int64_t iid = 0;
  int64_t time = 0;
  int64_t what = kOff;  // kOff, kOn, or a move to group moves[what]
};

Status readChanges(const Context& ctx, queries::DBTX& db, const UsageRequest& req,
                   std::vector<Change>& out, std::vector<std::string>& moves) {
  const Statement st = UsageChangesStatement(req);
  return db.QueryContext(ctx, st.Text(), st.Args(), [&](queries::RowReader& r) {
    Change& c = out.emplace_back();
    int64_t power = 0;
    std::string value;
    r.Read(c.iid);
    r.Read(c.time);
    r.Read(power);
    r.Read(value);
    if (power != 0) {
      c.what = value == "poweredOn" ? Change::kOn : Change::kOff;
    } else {
      c.what = static_cast<int64_t>(moves.size());
      moves.push_back(std::move(value));
    }
    return Ok();
  });
}

// Feeds the rows of UsageStatement to `integrator`, with each VM's entries of `changes` (in
// the same order by VM) put among its updates by time; an entry at the time of an update
// comes after it, so that a change wins a tie as in the as-of values.
Status integrate(const Context& ctx, queries::DBTX& db, const UsageRequest& req,
                 UsageIntegrator& integrator) {
  const int64_t end = std::min(req.period.to, req.period.now);
  if (end <= req.period.from) return Ok();
  const bool by_vm = req.group_by == UsageGroupBy::kVm;
  std::vector<Change> changes;
  std::vector<std::string> moves;
  if (Status st = readChanges(ctx, db, req, changes, moves); !st) return st;
  std::size_t next_change = 0;
  // The entries of VM `vm` before `until`, after those of the VMs before it (which the filters
  // may have left out).
  auto feedChanges = [&](int64_t vm, int64_t until) {
    for (; next_change < changes.size(); ++next_change) {
      Change& c = changes[next_change];
      if (c.iid > vm || (c.iid == vm && c.time >= until)) break;
      if (c.iid < vm) continue;
      if (c.what < 0) {
        integrator.Power(c.time, c.what == Change::kOn);
      } else {
        integrator.Update(c.time, {},
                          UsageKey{std::move(moves[static_cast<std::size_t>(c.what)]), 0});
      }
    }
  };
  const Statement st = UsageStatement(req);
  bool any = false;
  int64_t current = 0;
  int64_t iid = 0;
  queries::NullableString group, new_pool;
  queries::NullableInt64 created, deleted, vcpus, ram, update_time, new_vcpus, new_ram, power;
  queries::NullableFloat64 disk, new_disk;
  Status read = db.QueryContext(ctx, st.Text(), st.Args(), [&](queries::RowReader& r) {
    r.Read(iid);
    r.Read(group);
    r.Read(created);
    r.Read(deleted);
    r.Read(vcpus);
    r.Read(ram);
    r.Read(disk);
    r.Read(update_time);
    r.Read(new_vcpus);
    r.Read(new_ram);
    r.Read(new_disk);
    r.Read(new_pool);
    r.Read(power);
    if (!any || iid != current) {
      if (any) feedChanges(current, end);
      any = true;
      current = iid;
      integrator.BeginVm(UsageKey{value(group), by_vm ? iid : 0}, value(created), value(deleted),
                         {value(vcpus), value(ram), value(disk)}, power.Valid && power.Int64 == 1);
    }
    if (update_time.Valid) {
      feedChanges(iid, update_time.Int64);
      std::optional<UsageKey> regroup;
      if (new_pool.Valid) regroup = UsageKey{value(new_pool), 0};
      integrator.Update(update_time.Int64, {value(new_vcpus), value(new_ram), value(new_disk)},
                        std::move(regroup));
    }
    return Ok();
  });
  if (read && any) feedChanges(current, end);
  return read;
}

}  // namespace

Result<std::vector<std::pair<UsageKey, UsageHours>>> ReadUsage(const Context& ctx,
                                                               queries::DBTX& db,
                                                               const UsageRequest& req) {
  UsageIntegrator integrator(req.period);
  if (Status st = integrate(ctx, db, req, integrator); !st) return st.error();
  return integrator.Finish();
}

Result<UsageReport> ReadUsageByDay(const Context& ctx, queries::DBTX& db, const UsageRequest& req) {
  UsageIntegrator integrator(req.period, true);
  if (Status st = integrate(ctx, db, req, integrator); !st) return st.error();
  UsageReport report;
  report.groups = integrator.Finish();
  report.days = integrator.Days();
  return report;
}

std::span<const Column> UsageColumns(UsageGroupBy group_by) {
  if (group_by == UsageGroupBy::kVm) return kVmColumns;
  return kGroupColumnsOut;
}

std::vector<Cell> UsageCells(UsageGroupBy group_by, const UsageKey& key, const UsageHours& hours) {
  std::vector<Cell> cells;
  cells.reserve(10);
  auto text = [](const std::optional<std::string>& v) { return v ? Cell(*v) : Cell(); };
  cells.push_back(text(key.group));
  if (group_by == UsageGroupBy::kVm) {
    cells.emplace_back(key.iid);
    cells.push_back(text(key.group));
  }
  for (double v : {hours.VmHours, hours.VcpuHours, hours.RamGiBHours, hours.DiskGiBHours,
                   hours.PoweredOnHours, hours.OnVcpuHours, hours.OnRamGiBHours}) {
    cells.emplace_back(v);
  }
  return cells;
}

}  // namespace pelorn::inventory
