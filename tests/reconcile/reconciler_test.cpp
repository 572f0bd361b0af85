#include "reconcile/reconciler.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "monitor/monitor.h"
#include "support/test_support.h"
#include "tasks/job_fixture.h"

namespace pelorn::reconcile {
namespace {

using pelorn::testing::Vcsim;
using pelorn::testing::VcsimVm;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

// The sweep visits the allowed list, then the credentials file's vCenters it does not name yet:
// one host and port is one vCenter, whatever the scheme or the port's spelling.
TEST(SweepHosts, AllowedListThenTheFilesOtherVcenters) {
  pelorn::testing::TempDir dir;
  const std::string file = dir.File("vcenters.json");
  pelorn::testing::WriteFile(file, R"({"vc01:443": {"username": "a", "password": "p1"},
                                       "vc02": {"username": "b", "password": "p2"},
                                       "http://vc03:8080": {"username": "c", "password": "p3"}})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto credentials = vcenter::Credentials::Load(file);
  ASSERT_OK(credentials);
  ::setenv("VCENTER_ALLOWED_HOSTS", "vc01, https://vc04", 1);
  std::vector<std::string> swept;
  for (const auto& h : SweepHosts(&*credentials))
    swept.push_back(h.scheme + " " + vcenter::HostText(h));
  EXPECT_EQ(swept,
            (std::vector<std::string>{"https vc01", "https vc04", "https vc02", "http vc03:8080"}));
  swept.clear();
  for (const auto& h : SweepHosts(nullptr)) swept.push_back(vcenter::HostText(h));
  EXPECT_EQ(swept, (std::vector<std::string>{"vc01", "vc04"}));
  ::unsetenv("VCENTER_ALLOWED_HOSTS");
}

// The simulator's GiB as the inventory counts them: each disk rounded down on its own.
double diskGiB(const VcsimVm& vm) {
  int64_t total = 0;
  for (int64_t bytes : vm.disks) total += bytes >> 30;
  return static_cast<double>(total);
}

// A real database and a simulator of the test's own (each test changes its inventory), allowed
// as the one vCenter; the sweep's clock is the test's.
class ReconcilerTest : public pelorn::testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    reconciler_ = std::make_unique<Reconciler>(
        log_.Logger(), *db_, *monitor_,
        Options{.now = [this] { return std::chrono::system_clock::from_time_t(now_); },
                .start = [this] { ++started_; }});
  }

  void start(std::vector<std::string> flags) {
    auto sim = Vcsim::Start(std::move(flags));
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    sim_ = std::move(*sim);
    ::setenv("VCENTER_ALLOWED_HOSTS", entry().c_str(), 1);
  }
  std::string entry() const { return "http://" + sim_->HostPort(); }

  // One sweep of every vCenter at `at`, and the report of the simulator's.
  monitor::Sweep sweep(int64_t at) {
    now_ = at;
    EXPECT_TRUE(reconciler_->SweepAll(Context::Background()));
    for (const monitor::Sweep& s : monitor_->LastSweeps()) {
      if (s.vcenter == sim_->HostPort()) return s;
    }
    ADD_FAILURE() << "no sweep of " << entry();
    return {};
  }

  void insertRow(const std::string& vcenter, const std::string& vm_id, int64_t cpus = 1,
                 int64_t ram = 1, const std::string& pool = "Resources", double disk = 1) {
    sql_->Exec(
        "INSERT INTO \"Inventory\" (\"Name\", \"Vcenter\", \"VmId\", \"CreationTime\", "
        "\"ResourcePool\", \"InitialVcpus\", \"InitialRam\", \"ProvisionedDisk\") VALUES "
        "('seeded', '" +
        vcenter + "', '" + vm_id + "', 1, '" + pool + "', " + std::to_string(cpus) + ", " +
        std::to_string(ram) + ", " + std::to_string(disk) + ")");
  }

  // A row of `vm` as the job would write it now: every value the sweep compares as listed.
  void insertRow(const std::string& vcenter, const VcsimVm& vm) {
    insertRow(vcenter, vm.moref, vm.num_cpu, vm.memory_mb, vm.resource_pool, diskGiB(vm));
    sql_->Exec("UPDATE \"Inventory\" SET \"Name\" = '" + vm.name + "', \"Cluster\" = '" +
               vm.cluster + "', \"Datacenter\" = '" + vm.datacenter_name + "', \"Folder\" = '" +
               vm.folder + "', \"PowerState\" = " + (vm.power_state == "poweredOn" ? "1" : "0") +
               " WHERE \"Iid\" = (SELECT max(\"Iid\") FROM \"Inventory\")");
  }

  // The rows by "VmId@Vcenter".
  std::map<std::string, queries::Inventory> rows() {
    std::map<std::string, queries::Inventory> out;
    for (auto& row : sql_->Inventory()) out[row.VmId.String + "@" + row.Vcenter] = row;
    return out;
  }

  std::unique_ptr<Vcsim> sim_;
  int64_t now_ = kT0;
  int started_ = 0;
  std::unique_ptr<monitor::Monitor> monitor_ = monitor::Monitor::New();
  std::unique_ptr<Reconciler> reconciler_;
};

queries::NullableString text(const std::string& s) { return queries::StringOrNull(s); }

// 202 VMs: more than one answer of the sweep holds, so the list comes in pages.
TEST_F(ReconcilerTest, FirstSweepStoresEveryVmAsTheEventJobWould) {
  ASSERT_NO_FATAL_FAILURE(
      start({"-vm", "101", "-place", "DC0_H0_VM1=A/B", "-off", "DC0_H0_VM1", "-hw",
             "DC0_C0_RP0_VM0=3:3072", "-disks", "DC0_C0_RP0_VM0=2147483648:1610612736", "-template",
             "DC0_C0_RP0_VM1", "-managed-by", "DC0_H0_VM0=com.vmware.vcDr:placeholderVm"}));
  const monitor::Sweep report = sweep(kT0);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.vcenter, sim_->HostPort());
  EXPECT_EQ(report.seen, static_cast<int64_t>(sim_->Vms().size()));
  EXPECT_EQ(report.added, report.seen);
  EXPECT_EQ(report.stamped + report.updated, 0);

  auto stored = rows();
  ASSERT_EQ(stored.size(), sim_->Vms().size());
  for (const VcsimVm& vm : sim_->Vms()) {
    SCOPED_TRACE(vm.name);
    const queries::Inventory& row = stored[vm.moref + "@" + entry() + "/sdk"];
    EXPECT_EQ(row.Name, vm.name);
    EXPECT_EQ(row.CreationTime, (queries::NullableInt64{kT0, true}));
    EXPECT_FALSE(row.DeletionTime.Valid);
    EXPECT_EQ(row.Folder, text(vm.folder));
    EXPECT_EQ(row.ResourcePool, text(vm.resource_pool));
    EXPECT_EQ(row.Datacenter, text(vm.datacenter_name));
    EXPECT_EQ(row.Cluster, text(vm.cluster));
    EXPECT_EQ(row.InitialVcpus.Int64, vm.num_cpu);
    EXPECT_EQ(row.InitialRam.Int64, vm.memory_mb);
    EXPECT_EQ(row.ProvisionedDisk, queries::PositiveOrNull(diskGiB(vm)));
    EXPECT_EQ(row.PowerState.Int64, vm.power_state == "poweredOn" ? 1 : 0);
    EXPECT_EQ(row.IsTemplate.Int64, vm.is_template ? 1 : 0);
    EXPECT_EQ(row.SrmPlaceholder.Int64, vm.managed_by_key == "com.vmware.vcDr" ? 1 : 0);
  }
  // The flags above reached the rows (the table above would pass on a simulator ignoring them).
  EXPECT_EQ(stored[sim_->Vm("DC0_H0_VM1")->moref + "@" + entry() + "/sdk"].Folder, text("/vm/A/B"));
  EXPECT_EQ(stored[sim_->Vm("DC0_C0_RP0_VM0")->moref + "@" + entry() + "/sdk"].ProvisionedDisk,
            (queries::NullableFloat64{3, true}));

  const auto ledger = sql_->Ledger();
  ASSERT_EQ(ledger.size(), stored.size());
  for (const queries::Ledger& l : ledger) {
    EXPECT_EQ(l.Kind, "create");
    EXPECT_EQ(l.Origin, text("reconcile"));
    EXPECT_FALSE(l.EventId.Valid);
    EXPECT_TRUE(l.InventoryId.Valid);
  }
}

TEST_F(ReconcilerTest, MissedChangesAreCorrectedByOneSweepAndASecondChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"-pool", "1"}));
  ASSERT_EQ(sweep(kT0).error, "");
  const std::string sdk = entry() + "/sdk";
  const std::string gone = sim_->Vm("DC0_H0_VM0")->moref;
  const std::string grown = sim_->Vm("DC0_C0_RP0_VM0")->moref;
  const std::string moved = sim_->Vm("DC0_C0_RP0_VM1")->moref;
  ASSERT_OK(sim_->Destroy("DC0_H0_VM0"));
  auto created = sim_->Create("NEW1");
  ASSERT_OK(created);
  ASSERT_OK(sim_->Reconfigure("DC0_C0_RP0_VM0", 3, 2048));
  ASSERT_OK(sim_->Move("DC0_C0_RP0_VM1", "DC0_C0_RP1"));
  const auto ledger_before = sql_->Ledger().size();

  const monitor::Sweep second = sweep(kT0 + 60);
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.seen, static_cast<int64_t>(sim_->Vms().size()));
  EXPECT_EQ(second.added, 1);
  EXPECT_EQ(second.stamped, 1);
  EXPECT_EQ(second.updated, 2);

  auto stored = rows();
  EXPECT_EQ(stored[gone + "@" + sdk].DeletionTime, (queries::NullableInt64{kT0 + 60, true}));
  const queries::Inventory& added = stored[*created + "@" + sdk];
  EXPECT_EQ(added.Name, "NEW1");
  EXPECT_EQ(added.InitialVcpus.Int64, 1);
  EXPECT_EQ(added.InitialRam.Int64, 64);
  EXPECT_EQ(added.ResourcePool, text("Resources"));
  EXPECT_EQ(added.Folder, text("/vm"));
  EXPECT_EQ(added.CreationTime.Int64, kT0 + 60);

  const auto updates = sql_->Updates();
  ASSERT_EQ(updates.size(), 2u);
  std::map<int64_t, queries::Updates> by_row;
  for (const auto& u : updates) by_row[u.InventoryId.Int64] = u;
  const queries::Updates& resized = by_row[stored[grown + "@" + sdk].Iid];
  EXPECT_EQ(resized.UpdateType, "reconfigure");
  EXPECT_EQ(resized.UpdateTime.Int64, kT0 + 60);
  EXPECT_EQ(resized.NewVcpus, (queries::NullableInt64{3, true}));
  EXPECT_EQ(resized.NewRam, (queries::NullableInt64{2048, true}));
  EXPECT_FALSE(resized.NewResourcePool.Valid);
  const queries::Updates& relocated = by_row[stored[moved + "@" + sdk].Iid];
  EXPECT_EQ(relocated.UpdateType, "relocate");
  EXPECT_EQ(relocated.NewResourcePool, text("DC0_C0_RP1"));
  EXPECT_FALSE(relocated.NewVcpus.Valid);

  auto ledger = sql_->Ledger();
  ledger.erase(ledger.begin(), ledger.begin() + static_cast<std::ptrdiff_t>(ledger_before));
  std::multiset<std::string> kinds;
  for (const auto& l : ledger) {
    kinds.insert(l.Kind);
    EXPECT_EQ(l.Origin, text("reconcile"));
    EXPECT_EQ(l.EventTime.Int64, kT0 + 60);
    EXPECT_EQ(l.Source, text(sdk));
    EXPECT_EQ(l.UpdateId.Valid, l.Kind == "modify");
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"create", "delete", "modify", "modify"}));

  const monitor::Sweep third = sweep(kT0 + 120);
  EXPECT_EQ(third.error, "");
  EXPECT_EQ(third.added + third.stamped + third.updated, 0);
  EXPECT_EQ(sql_->Inventory().size(), stored.size());
  EXPECT_EQ(sql_->Updates().size(), 2u);
}

TEST_F(ReconcilerTest, OnlyRowsNamingTheSweptVcenterAreCompared) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const VcsimVm& kept = *sim_->Vm("DC0_H0_VM0");
  const VcsimVm& elsewhere = *sim_->Vm("DC0_H0_VM1");
  const std::string same_port = "https://" + sim_->HostPort() + "/sdk";
  const std::string other_port = "http://127.0.0.1:1/sdk";
  const std::string other_host = "https://vc-other.example/sdk";
  // The same vCenter written without "/sdk", its VM unchanged, and a VM that is gone; the same
  // host and port written with another scheme, a VM that is gone.
  insertRow(entry(), kept);
  insertRow(entry(), "vm-gone");
  insertRow(same_port, "vm-gone-too");
  // Other vCenters: another port on the same address, another host with the same VM id.
  insertRow(other_port, "vm-gone");
  insertRow(other_host, elsewhere.moref);
  const auto before = rows();

  const monitor::Sweep report = sweep(kT0);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.added, static_cast<int64_t>(sim_->Vms().size()) - 1);
  EXPECT_EQ(report.stamped, 2);
  EXPECT_EQ(report.updated, 0);

  auto after = rows();
  EXPECT_EQ(after[kept.moref + "@" + entry()], before.at(kept.moref + "@" + entry()));
  EXPECT_EQ(after["vm-gone@" + entry()].DeletionTime.Int64, kT0);
  EXPECT_EQ(after["vm-gone-too@" + same_port].DeletionTime.Int64, kT0);
  for (const std::string& key : {"vm-gone@" + other_port, elsewhere.moref + "@" + other_host}) {
    EXPECT_EQ(after[key], before.at(key)) << key;
  }
  // New rows carry the text most of the vCenter's rows have, as its events send it.
  EXPECT_TRUE(after[elsewhere.moref + "@" + entry()].Iid > 0);
  EXPECT_EQ(after.size(), before.size() + sim_->Vms().size() - 1);
  EXPECT_TRUE(sql_->Updates().empty());
}

TEST_F(ReconcilerTest, FailedSweepChangesNothing) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    const char* env;
    const char* value;
    std::string error;
  } cases[] = {
      {"login refused", {"-user", "u", "-pass", "p"}, "VCENTER_PASSWORD", "wrong", "login: "},
      // More VMs than one answer holds: the second page never comes in time.
      {"stopped mid-way",
       {"-vm", "101", "-method-delay", "ContinueRetrievePropertiesEx=3000"},
       "VCENTER_CALL_TIMEOUT",
       "1s",
       "listing the VMs: retrieving properties: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.flags));
    ::setenv(c.env, c.value, 1);
    sql_->Exec("DELETE FROM \"Inventory\"");
    insertRow(entry(), "vm-gone");
    const auto before = sql_->Inventory();

    const monitor::Sweep report = sweep(kT0);
    ::unsetenv(c.env);
    ::setenv("VCENTER_PASSWORD", "pass", 1);
    EXPECT_TRUE(report.error.starts_with(c.error)) << report.error;
    EXPECT_EQ(report.added + report.stamped + report.updated, 0);
    EXPECT_EQ(sql_->Inventory(), before);
    EXPECT_TRUE(sql_->Ledger().empty());
  }
  // Each login was reported, the refused one with its error.
  const auto vcenters = monitor_->Vcenters();
  ASSERT_EQ(vcenters.size(), 2u);
  EXPECT_NE(vcenters[0].last_error.empty(), vcenters[1].last_error.empty());
}

TEST_F(ReconcilerTest, SweepsNeverOverlap) {
  ASSERT_NO_FATAL_FAILURE(start({"-method-delay", "RetrievePropertiesEx=2000"}));
  EXPECT_EQ(reconciler_->Request(), Reconciler::Requested::kStarted);
  EXPECT_EQ(started_, 1);
  std::thread first([&] { EXPECT_TRUE(reconciler_->SweepAll(Context::Background())); });
  for (int i = 0; i < 1000 && !reconciler_->Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reconciler_->Running());
  EXPECT_FALSE(reconciler_->SweepAll(Context::Background()));
  EXPECT_EQ(reconciler_->Request(), Reconciler::Requested::kRunning);
  first.join();
  EXPECT_FALSE(reconciler_->Running());
  EXPECT_EQ(started_, 1);
  ASSERT_EQ(monitor_->LastSweeps().size(), 1u);
  EXPECT_EQ(monitor_->LastSweeps()[0].added, static_cast<int64_t>(sim_->Vms().size()));
}

// The event job may store a VM's row while the sweep lists the VMs: the sweep's own write looks
// for the live row again in its transaction, so the VM keeps one.
TEST_F(ReconcilerTest, AVmThatGainedItsRowDuringTheListingGetsNoSecond) {
  ASSERT_NO_FATAL_FAILURE(start({"-method-delay", "RetrievePropertiesEx=2000"}));
  const VcsimVm& vm = sim_->Vms().front();
  std::thread sweeping([&] { (void)sweep(kT0); });
  // The inventory is read before the first call to the vCenter.
  for (int i = 0; i < 1000; ++i) {
    auto served = sim_->Requests();
    if (!served || *served > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  insertRow(entry() + "/sdk", vm);
  sweeping.join();
  const auto report = monitor_->LastSweeps();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].added, static_cast<int64_t>(sim_->Vms().size()) - 1);
  int live = 0;
  for (const auto& row : sql_->Inventory()) live += row.VmId.String == vm.moref;
  EXPECT_EQ(live, 1);
}

// A missed rename, power change or migration leaves the row's name, power state, cluster and
// folder behind the vCenter's: one sweep writes a "Changes" entry for each (Origin 'reconcile',
// the old value as of the sweep), in the one correction of the row, and the next finds nothing.
TEST_F(ReconcilerTest, MissedLifecycleChangesBecomeChangesEntries) {
  ASSERT_NO_FATAL_FAILURE(start({"-vm=1"}));
  const VcsimVm& vm = *sim_->Vm("DC0_H0_VM0");
  insertRow(entry(), vm);
  const int64_t iid = sql_->Int(R"(SELECT max("Iid") FROM "Inventory")");
  sql_->Exec(R"(UPDATE "Inventory" SET "Name" = 'before-rename', "Cluster" = 'old-cluster',
                "Folder" = '/vm/old', "PowerState" = )" +
             std::string(vm.power_state == "poweredOn" ? "0" : "1") + R"( WHERE "Iid" = )" +
             std::to_string(iid));
  const std::string was_power = vm.power_state == "poweredOn" ? "poweredOff" : "poweredOn";

  const monitor::Sweep first = sweep(kT0);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.updated, 1);
  EXPECT_EQ(sql_->Rows(R"(SELECT InventoryId, Field, OldValue, NewValue, ChangeTime, EventType,
                                 UserName, Source, Origin FROM "Changes" ORDER BY Cid)"),
            (std::vector<std::string>{
                std::to_string(iid) + "|name|before-rename|" + vm.name + "|" + std::to_string(kT0) +
                    "|NULL|NULL|" + entry() + "|reconcile",
                std::to_string(iid) + "|power|" + was_power + "|" + vm.power_state + "|" +
                    std::to_string(kT0) + "|NULL|NULL|" + entry() + "|reconcile",
                std::to_string(iid) + "|cluster|old-cluster|" + vm.cluster + "|" +
                    std::to_string(kT0) + "|NULL|NULL|" + entry() + "|reconcile",
                std::to_string(iid) + "|folder|/vm/old|" + vm.folder + "|" + std::to_string(kT0) +
                    "|NULL|NULL|" + entry() + "|reconcile"}));
  EXPECT_TRUE(sql_->Updates().empty());

  const monitor::Sweep second = sweep(kT0 + 3600);
  EXPECT_EQ(second.updated, 0);
  EXPECT_EQ(sql_->Int(R"(SELECT count(*) FROM "Changes")"), 4);
}

TEST_F(ReconcilerTest, OffMeansNoSweepIsStarted) {
  Reconciler off(log_.Logger(), *db_, *monitor_);
  EXPECT_EQ(off.Request(), Reconciler::Requested::kOff);
}

}  // namespace
}  // namespace pelorn::reconcile
