#include "reconcile/reconciler.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/pool.h"
#include "db/queries/queries.h"
#include "inventory/as_of.h"
#include "utils/config.h"
#include "vcenter/vcenter.h"

namespace pelorn::reconcile {
namespace {

using Clock = std::chrono::system_clock;

// The properties the lifecycle changes keep ("Changes") that a sweep compares: what a missed
// rename, power change or migration leaves behind.
constexpr inventory::AsOfColumn kChangeColumns[] = {
    inventory::AsOfColumn::kName, inventory::AsOfColumn::kPower, inventory::AsOfColumn::kCluster,
    inventory::AsOfColumn::kDatacenter, inventory::AsOfColumn::kFolder};

// One live row of the swept vCenter, with its sizes, pool and the kChangeColumns as of the
// sweep.
struct LiveRow {
  int64_t iid = 0;
  std::string vcenter;  // the row's own text
  queries::NullableInt64 vcpus;
  queries::NullableInt64 ram;
  queries::NullableFloat64 disk;
  queries::NullableString pool;
  queries::NullableString changed[std::size(kChangeColumns)];
};

// The VM's value of a kChangeColumns property as the vCenter listed it; empty when it did not
// say. A VM that is not running counts as suspended when the row says so: the listing tells
// only whether it runs.
std::string listedValue(const vcenter::VmSummary& vm, inventory::AsOfColumn column,
                        const queries::NullableString& as_of) {
  switch (column) {
    case inventory::AsOfColumn::kName:
      return vm.name;
    case inventory::AsOfColumn::kPower:
      if (vm.poweredOn) return "poweredOn";
      return as_of.Valid && as_of.String == "suspended" ? "suspended" : "poweredOff";
    case inventory::AsOfColumn::kCluster:
      return vm.cluster;
    case inventory::AsOfColumn::kDatacenter:
      return vm.datacenter;
    case inventory::AsOfColumn::kFolder:
      return vm.folder;
    default:
      return {};
  }
}

// The swept vCenter's live rows by VM id, read before the vCenter is asked: a row the job adds
// while the VMs are listed is not among them, so it can never be stamped from a list that was
// taken before its VM existed. `texts` are the "Vcenter" texts that name the vCenter.
struct LiveRows {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::vector<LiveRow>> by_vm;
  std::string new_row_text;  // the text most of its rows carry: what its events send
};

// The "Vcenter" texts of live rows that name the host and port of `host` once completed as the
// event job completes an event's source ("vc01", "https://vc01/sdk" and "vc01:443" all name vc01
// on 443; "http://vc01" names port 80, another vCenter).
Result<std::vector<std::string>> textsNaming(const Context& ctx, queries::Queries& q,
                                             const vcenter::AllowedHost& host) {
  auto texts = q.ListLiveVcenters(ctx);
  if (!texts) return texts.error();
  std::vector<std::string> out;
  for (auto& text : *texts) {
    auto address = vcenter::CompleteAddress(text);
    if (address && *address && vcenter::NamesHost(**address, host)) out.push_back(std::move(text));
  }
  return out;
}

Result<LiveRows> readLiveRows(const Context& ctx, db::Database& database,
                              const vcenter::AllowedHost& host, int64_t as_of) {
  LiveRows live;
  auto texts = textsNaming(ctx, database.Queries(), host);
  if (!texts) return texts.error();
  live.texts = std::move(*texts);
  std::map<std::string, int64_t> per_text;
  for (const std::string& text : live.texts) {
    inventory::Statement st;
    st.Sql("SELECT i.\"Iid\", i.\"VmId\", ");
    inventory::AppendAsOfValue(st, inventory::AsOfColumn::kVcpus, as_of);
    st.Sql(", ");
    inventory::AppendAsOfValue(st, inventory::AsOfColumn::kRamMiB, as_of);
    st.Sql(", ");
    inventory::AppendAsOfValue(st, inventory::AsOfColumn::kDiskGiB, as_of);
    st.Sql(", ");
    inventory::AppendAsOfValue(st, inventory::AsOfColumn::kResourcePool, as_of);
    for (const inventory::AsOfColumn column : kChangeColumns) {
      st.Sql(", ");
      inventory::AppendAsOfValue(st, column, as_of);
    }
    // A seek in "InventoryLive".
    st.Sql(" FROM \"Inventory\" AS i WHERE i.\"Vcenter\" = ").Bind(text);
    st.Sql(" AND i.\"DeletionTime\" IS NULL");
    auto read =
        database.DB().QueryContext(ctx, st.Text(), st.Args(), [&](queries::RowReader& r) -> Status {
          LiveRow row;
          queries::NullableString vm_id;
          r.Read(row.iid);
          r.Read(vm_id);
          r.Read(row.vcpus);
          r.Read(row.ram);
          r.Read(row.disk);
          r.Read(row.pool);
          for (auto& value : row.changed) r.Read(value);
          // A row without a VM id names no VM to compare with: it is left alone.
          if (!vm_id.Valid || vm_id.String.empty()) return Ok();
          row.vcenter = text;
          live.by_vm[vm_id.String].push_back(std::move(row));
          ++per_text[text];
          return Ok();
        });
    if (!read) return read.error();
  }
  live.new_row_text = vcenter::SdkUrl(host);
  int64_t most = 0;
  for (const auto& [text, n] : per_text) {
    if (n > most) {
      most = n;
      live.new_row_text = text;
    }
  }
  return live;
}

// The sweep's writes for one vCenter, each correction in a transaction of its own.
class Corrections {
 public:
  Corrections(const Context& ctx, db::Database& database, const LiveRows& live, int64_t sweep_time,
              const std::function<Clock::time_point()>& now, monitor::Sweep& report)
      : ctx_(ctx),
        database_(database),
        live_(live),
        sweep_time_(sweep_time),
        now_(now),
        report_(report) {}

  // A VM without a live row gets one, unless one appeared since the rows were read (the job
  // may have stored the VM's created event meanwhile): checked inside the transaction.
  Status Add(const vcenter::VmSummary& vm) {
    queries::CreateInventoryParams p;
    p.Name = vm.name;
    p.Vcenter = live_.new_row_text;
    p.VmId = queries::StringOrNull(vm.id);
    p.CreationTime = {sweep_time_, true};
    p.ResourcePool = queries::StringOrNull(vm.resourcePool);
    p.IsTemplate = {vm.isTemplate ? 1 : 0, true};
    p.Datacenter = queries::StringOrNull(vm.datacenter);
    p.Cluster = queries::StringOrNull(vm.cluster);
    p.Folder = queries::StringOrNull(vm.folder);
    p.ProvisionedDisk = queries::PositiveOrNull(vm.diskGiB);
    p.InitialVcpus = queries::PositiveOrNull(static_cast<int64_t>(vm.numCPU));
    p.InitialRam = queries::PositiveOrNull(static_cast<int64_t>(vm.memoryMB));
    p.SrmPlaceholder = {vm.srmPlaceholder ? 1 : 0, true};
    p.PowerState = {vm.poweredOn ? 1 : 0, true};
    bool added = false;
    auto st = database_.InTx(ctx_, [&](queries::Queries& q) -> Status {
      for (const std::string& text : textsWith(p.Vcenter)) {
        auto row = q.GetLiveInventory(ctx_, {.Vcenter = text, .VmId = p.VmId});
        if (row) return Ok();
        if (!row.error().Is(queries::kNoRows)) return row.error();
      }
      auto row = q.CreateInventory(ctx_, p);
      if (!row) return row.error();
      auto entry = q.CreateLedgerEntry(ctx_, ledgerEntry("create", *row));
      if (!entry) return entry.error();
      added = true;
      return Ok();
    });
    if (st && added) ++report_.added;
    return st;
  }

  // A live row whose VM the vCenter no longer lists is stamped deleted at the sweep's time,
  // unless something stamped it since it was read.
  Status Stamp(const std::string& vm_id, const LiveRow& row) {
    bool stamped = false;
    auto st = database_.InTx(ctx_, [&](queries::Queries& q) -> Status {
      auto done = q.InventoryMarkDeletedIid(ctx_, {.DeletionTime = sweep_time_, .Iid = row.iid});
      if (!done) return done.error().Is(queries::kNoRows) ? Ok() : Status(done.error());
      auto entry = q.CreateLedgerEntry(ctx_, ledgerEntry("delete", *done, vm_id));
      if (!entry) return entry.error();
      stamped = true;
      return Ok();
    });
    if (st && stamped) ++report_.stamped;
    return st;
  }

  // What drifted of a live row's sizes and pool goes into one "Updates" row like the modify
  // route's, only the drifted columns set; a name, power state, cluster, datacenter or folder
  // that drifted gets a "Changes" entry each, as the lifecycle events write them, with Origin
  // 'reconcile'. All in one transaction; a row stamped since it was read gets none.
  Status Update(const vcenter::VmSummary& vm, const LiveRow& row) {
    queries::CreateUpdateParams u;
    u.InventoryId = {row.iid, true};
    u.UpdateTime = {sweep_time_, true};
    const bool cpu = vm.numCPU > 0 && (!row.vcpus.Valid || row.vcpus.Int64 != vm.numCPU);
    const bool ram = vm.memoryMB > 0 && (!row.ram.Valid || row.ram.Int64 != vm.memoryMB);
    const bool disk = vm.diskGiB > 0 && (!row.disk.Valid || row.disk.Float64 != vm.diskGiB);
    const bool pool =
        !vm.resourcePool.empty() && (!row.pool.Valid || row.pool.String != vm.resourcePool);
    std::vector<queries::CreateChangeParams> changes;
    for (std::size_t i = 0; i < std::size(kChangeColumns); ++i) {
      const std::string listed = listedValue(vm, kChangeColumns[i], row.changed[i]);
      if (listed.empty() || (row.changed[i].Valid && row.changed[i].String == listed)) continue;
      changes.push_back({.InventoryId = row.iid,
                         .Field = std::string(inventory::ChangeFieldName(kChangeColumns[i])),
                         .ChangeTime = sweep_time_,
                         .OldValue = row.changed[i],
                         .NewValue = {listed, true},
                         .Source = queries::StringOrNull(row.vcenter),
                         .RecordedTime = static_cast<int64_t>(Clock::to_time_t(now_())),
                         .Origin = {kOrigin, true}});
    }
    if (!cpu && !ram && !disk && !pool && changes.empty()) return Ok();
    if (cpu) u.NewVcpus = {vm.numCPU, true};
    if (ram) u.NewRam = {vm.memoryMB, true};
    if (disk) u.NewProvisionedDisk = {vm.diskGiB, true};
    if (pool) u.NewResourcePool = {vm.resourcePool, true};
    u.UpdateType = cpu || ram ? "reconfigure" : disk ? "diskchange" : "relocate";
    bool updated = false;
    auto st = database_.InTx(ctx_, [&](queries::Queries& q) -> Status {
      auto still = q.GetLiveInventory(ctx_, {.Vcenter = row.vcenter, .VmId = {vm.id, true}});
      if (!still) return still.error().Is(queries::kNoRows) ? Ok() : Status(still.error());
      if (still->Iid != row.iid) return Ok();
      if (cpu || ram || disk || pool) {
        auto update = q.CreateUpdate(ctx_, u);
        if (!update) return update.error();
        queries::CreateLedgerEntryParams entry = ledgerEntry("modify", *still);
        entry.EventTime = update->UpdateTime;
        entry.UpdateId = {update->Uid, true};
        if (auto e = q.CreateLedgerEntry(ctx_, entry); !e) return e.error();
      }
      // The old value is the one compared: given, the entry is written unless it equals the new.
      for (const queries::CreateChangeParams& change : changes) {
        auto old = q.CreateChangeUnlessSame(ctx_, change, {});
        if (!old && !old.error().Is(queries::kNoRows)) return old.error();
      }
      updated = true;
      return Ok();
    });
    if (st && updated) ++report_.updated;
    return st;
  }

 private:
  std::vector<std::string> textsWith(const std::string& text) const {
    std::vector<std::string> out = live_.texts;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    return out;
  }

  // The entry of `kind` for `row`: no event, no user; the vCenter text as its source.
  queries::CreateLedgerEntryParams ledgerEntry(std::string_view kind, const queries::Inventory& row,
                                               std::string_view vm_id = {}) const {
    queries::CreateLedgerEntryParams entry;
    entry.RecordedTime = static_cast<int64_t>(Clock::to_time_t(now_()));
    entry.Kind = std::string(kind);
    entry.EventTime = {sweep_time_, true};
    entry.Source = queries::StringOrNull(row.Vcenter);
    entry.VmId = row.VmId.Valid ? row.VmId : queries::StringOrNull(std::string(vm_id));
    entry.InventoryId = {row.Iid, true};
    entry.Origin = {kOrigin, true};
    return entry;
  }

  const Context& ctx_;
  db::Database& database_;
  const LiveRows& live_;
  const int64_t sweep_time_;
  const std::function<Clock::time_point()>& now_;
  monitor::Sweep& report_;
};

}  // namespace

std::vector<vcenter::AllowedHost> SweepHosts(const vcenter::Credentials* credentials) {
  std::vector<vcenter::AllowedHost> hosts =
      vcenter::ParseAllowedHosts(utils::VcenterAllowedHosts());
  if (credentials == nullptr) return hosts;
  // One host and port is one vCenter, whichever list names it and with which scheme.
  for (vcenter::AllowedHost& key : credentials->Hosts()) {
    const vcenter::Address at{.host = key.host, .port = vcenter::EffectivePort(key)};
    if (std::none_of(hosts.begin(), hosts.end(),
                     [&](const vcenter::AllowedHost& h) { return vcenter::NamesHost(at, h); })) {
      hosts.push_back(std::move(key));
    }
  }
  return hosts;
}

Reconciler::Reconciler(log::Logger& logger, db::Database& database, monitor::Monitor& monitor,
                       Options options)
    : logger_(&logger), database_(&database), monitor_(&monitor), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

Reconciler::Requested Reconciler::Request() {
  if (!options_.start) return Requested::kOff;
  if (running_.load()) return Requested::kRunning;
  options_.start();
  return Requested::kStarted;
}

bool Reconciler::SweepAll(const Context& ctx) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return false;
  // Whatever ends the sweep (a throw the scheduler catches included) lets the next one start.
  struct Done {
    std::atomic<bool>& running;
    ~Done() { running.store(false); }
  } done{running_};
  for (const vcenter::AllowedHost& host : SweepHosts(options_.credentials)) {
    if (ctx.Done()) break;
    monitor::Sweep report = sweep(ctx, host);
    if (report.error.empty()) {
      logger_->Info("reconciliation sweep done", "vcenter", report.vcenter, "took", report.took,
                    "seen", report.seen, "added", report.added, "stamped", report.stamped,
                    "updated", report.updated);
    } else {
      logger_->Error("reconciliation sweep failed", "vcenter", report.vcenter, "took", report.took,
                     "error", report.error);
    }
    monitor_->SweepDone(report);
  }
  return true;
}

monitor::Sweep Reconciler::sweep(const Context& ctx, const vcenter::AllowedHost& host) {
  monitor::Sweep report;
  report.vcenter = vcenter::HostText(host);
  report.started = options_.now();
  const auto began = std::chrono::steady_clock::now();
  const int64_t sweep_time = static_cast<int64_t>(Clock::to_time_t(report.started));
  auto failed = [&](std::string_view what, const Error& err) {
    report.error = Error::Wrap(what, err).Text();
    report.took = std::chrono::steady_clock::now() - began;
    return report;
  };

  auto live = readLiveRows(ctx, *database_, host, sweep_time);
  if (!live) return failed("reading the inventory", live.error());

  auto vc = vcenter::Vcenter::New(*logger_, options_.credentials, monitor_);
  Status login = vc->Login(vcenter::SdkUrl(host));
  if (!login) return failed("login", login.error());
  auto vms = vc->ListVirtualMachines();
  if (auto st = vc->Logout(); !st) {
    logger_->Warn("unable to logout of vcenter", "vcenter", host.entry, "error", st.error());
  }
  // Nothing is written from a list that did not come back whole.
  if (!vms) return failed("listing the VMs", vms.error());
  report.seen = static_cast<int64_t>(vms->size());

  Corrections fix(ctx, *database_, *live, sweep_time, options_.now, report);
  std::unordered_set<std::string> listed;
  listed.reserve(vms->size());
  for (const vcenter::VmSummary& vm : *vms) {
    if (ctx.Done()) return failed("stopped", *ctx.Err());
    listed.insert(vm.id);
    // Without its config a VM gets no row, as the event job decides; it is still there.
    if (!vm.hasConfig) continue;
    auto rows = live->by_vm.find(vm.id);
    Status st = Ok();
    if (rows == live->by_vm.end()) {
      st = fix.Add(vm);
    } else {
      for (const LiveRow& row : rows->second) {
        if (st = fix.Update(vm, row); !st) break;
      }
    }
    if (!st) return failed("correcting the inventory", st.error());
  }
  for (const auto& [vm_id, rows] : live->by_vm) {
    if (listed.contains(vm_id)) continue;
    for (const LiveRow& row : rows) {
      if (ctx.Done()) return failed("stopped", *ctx.Err());
      if (auto st = fix.Stamp(vm_id, row); !st)
        return failed("correcting the inventory", st.error());
    }
  }
  report.took = std::chrono::steady_clock::now() - began;
  return report;
}

}  // namespace pelorn::reconcile
