/*
 * Sends a vSphere migration event to the handler and checks the change rows it leaves. SetUp
 * stores an inventory row with an outdated pool and folder; migrate then builds the CloudEvent and
 * calls VmEvent directly, with no HTTP server between. The host comes from the event, while the
 * pool and folder need a lookup at the simulator, so the rows from changes() show which source was
 * reached. The log, and in one test a monitor, tell whether a login took place.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "server/handler/handler.h"
#include "server/http/http.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "tasks/job_fixture.h"
#include "vcenter/credentials.h"

namespace pelorn::handler {
namespace {

namespace json = boost::json;

// A migration through /api/event carries the host, cluster and datacenter; the resource pool and
// the folder path come from the simulator, in one session, and a vCenter that may not be asked
// costs only those two.
class VmEventPlacementTest : public pelorn::testing::SimulatorJobTest<VmEventPlacementTest> {
 protected:
  // The placement in A/B is what the first test reads back as the folder /vm/A/B.
  static void SetUpTestSuite() { StartSimulator({"-vm=1", "-place=DC0_H0_VM0=A/B"}); }
  void SetUp() override {
    SimulatorJobTest::SetUp();
    handler_.Logger = &log_.Logger();
    handler_.Database = db_.get();
    vm_ = sim_->Vm("DC0_H0_VM0");
    ASSERT_NE(vm_, nullptr);
    addRow(*sim_, *vm_);
  }

  // Stores the VM as it stood before the migration. Datacenter and cluster equal what migrate
  // sends and so yield no change, while Old-Pool and /vm differ from the simulator's answer and
  // show up once the lookup works. A failed ASSERT leaves only this helper; the test itself goes
  // on.
  void addRow(const pelorn::testing::Vcsim& sim, const pelorn::testing::VcsimVm& vm) {
    queries::CreateInventoryParams p;
    p.Name = vm.name;
    p.Vcenter = sim.Url();
    p.VmId = {vm.moref, true};
    p.Datacenter = {vm.datacenter_name, true};
    p.Cluster = {vm.cluster, true};
    p.ResourcePool = {"Old-Pool", true};
    p.Folder = {"/vm", true};
    ASSERT_TRUE(Q().CreateInventory(Context::Background(), p).has_value());
  }

  http::ResponseWriter migrate(const std::string& id) { return migrate(id, *sim_, *vm_); }
  http::ResponseWriter migrate(const std::string& id, const pelorn::testing::Vcsim& sim,
                               const pelorn::testing::VcsimVm& vm) {
    // The data names no pool or folder, so those can come only from the vCenter. addRow stores no
    // host, so the old value esx-old in the host change comes from SourceHost.
    const json::object data{
        {"Key", 77},
        {"CreatedTime", "2024-09-16T04:50:00Z"},
        {"UserName", "ops"},
        {"Datacenter",
         {{"Name", vm.datacenter_name},
          {"Datacenter", {{"Type", "Datacenter"}, {"Value", vm.datacenter}}}}},
        {"ComputeResource", {{"Name", vm.cluster}}},
        {"Host", {{"Name", vm.host}}},
        {"SourceHost", {{"Name", "esx-old"}}},
        {"Vm", {{"Name", vm.name}, {"Vm", {{"Type", "VirtualMachine"}, {"Value", vm.moref}}}}},
    };
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    r.msg.set(boost::beast::http::field::content_type, "application/cloudevents+json");
    // The content type announces a structured CloudEvent, with envelope and data together in the
    // body. The source is the same URL that addRow stores as Vcenter, which ties the event to its
    // row.
    r.msg.body() = json::serialize(json::object{{"id", id},
                                                {"source", sim.Url()},
                                                {"type", "com.vmware.vsphere.VmMigratedEvent.v0"},
                                                {"data", data}});
    http::ResponseWriter w;
    handler_.VmEvent(w, r);
    return w;
  }

  // Each row is one string with its columns joined by a bar, such as folder|/vm|/vm/A/B.
  std::vector<std::string> changes() {
    return sql_->Rows(R"(SELECT Field, OldValue, NewValue FROM "Changes" ORDER BY Cid)");
  }

  Handler handler_;
  // Points into the simulator's own list of VMs, so it is not freed here.
  const pelorn::testing::VcsimVm* vm_ = nullptr;
};

TEST_F(VmEventPlacementTest, PoolAndFolderFromTheVcenter) {
  // With an empty pool the expected row below would prove nothing about the lookup.
  ASSERT_FALSE(vm_->resource_pool.empty());
  const auto w = migrate("mig-1");
  EXPECT_EQ(w.Status(), 200u) << w.Body();
  EXPECT_EQ(changes(), (std::vector<std::string>{"host|esx-old|" + vm_->host,
                                                 "resource_pool|Old-Pool|" + vm_->resource_pool,
                                                 "folder|/vm|" + vm_->folder}));
  EXPECT_EQ(vm_->folder, "/vm/A/B");
  EXPECT_EQ(log_.Count("successfully connected to vCenter"), 1u);
}

TEST_F(VmEventPlacementTest, VcenterNotAllowedCostsOnlyPoolAndFolder) {
  ::unsetenv("VCENTER_ALLOWED_HOSTS");
  const auto w = migrate("mig-2");
  EXPECT_EQ(w.Status(), 200u) << w.Body();
  // The whole list is compared, so this also shows that no pool or folder row was written, not
  // even one with an empty new value.
  EXPECT_EQ(changes(), (std::vector<std::string>{"host|esx-old|" + vm_->host}));
  EXPECT_EQ(log_.Count("successfully connected to vCenter"), 0u);
}

// A vCenter that only the credentials file names is asked with its own login, which the monitor
// hears of; the password reaches no log line.
TEST_F(VmEventPlacementTest, VcenterOfTheCredentialsFileTakesItsOwnLogin) {
  // This VM has the same name as the suite's but lies in C/D instead of A/B, so a folder taken
  // from the wrong simulator would not match.
  auto own = pelorn::testing::Vcsim::Start(
      {"-vm=1", "-user=placer", "-pass=placer-Pa55", "-place=DC0_H0_VM0=C/D"});
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  const std::string file = dir_.File("vcenters.json");
  pelorn::testing::WriteFile(file, R"({"http://)" + (*own)->HostPort() +
                                       R"(": {"username": "placer", "password": "placer-Pa55"}})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto creds = vcenter::Credentials::Load(file);
  ASSERT_TRUE(creds.has_value()) << creds.error().Text();
  const auto* vm = (*own)->Vm("DC0_H0_VM0");
  ASSERT_NE(vm, nullptr);
  // The row from SetUp belongs to the other simulator's URL; this vCenter needs one of its own to
  // be changed.
  addRow(**own, *vm);
  auto monitor = monitor::Monitor::New();
  // handler_ keeps pointers to these locals, so events may be sent only while the test body is
  // running.
  handler_.Credentials = &*creds;
  handler_.Monitor = monitor.get();

  const auto w = migrate("mig-own", **own, *vm);
  EXPECT_EQ(w.Status(), 200u) << w.Body();
  // The host change is filtered out because the event alone supplies it, with or without a login.
  EXPECT_EQ(
      sql_->Rows(R"(SELECT Field, NewValue FROM "Changes" WHERE Field IN
                          ('resource_pool', 'folder') ORDER BY Cid)"),
      (std::vector<std::string>{"resource_pool|" + vm->resource_pool, "folder|" + vm->folder}));
  const auto vcenters = monitor->Vcenters();
  // One entry means that the suite's simulator was not contacted for this event. The host is
  // listed with its port but without the scheme used in the file's key.
  ASSERT_EQ(vcenters.size(), 1u);
  EXPECT_EQ(vcenters[0].host, (*own)->HostPort());
  EXPECT_TRUE(vcenters[0].last_login.has_value());
  EXPECT_EQ(log_.Raw().find("placer-Pa55"), std::string::npos);
}

}  // namespace
}  // namespace pelorn::handler
