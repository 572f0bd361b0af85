#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "server/handler/handler.h"
#include "server/http/http.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "tasks/job_fixture.h"

namespace pelorn::handler {
namespace {

namespace json = boost::json;

// A migration through /api/event carries the host, cluster and datacenter; the resource pool and
// the folder path come from the simulator, in one session, and a vCenter that may not be asked
// costs only those two.
class VmEventPlacementTest : public pelorn::testing::SimulatorJobTest<VmEventPlacementTest> {
 protected:
  static void SetUpTestSuite() { StartSimulator({"-vm=1", "-place=DC0_H0_VM0=A/B"}); }
  void SetUp() override {
    SimulatorJobTest::SetUp();
    handler_.Logger = &log_.Logger();
    handler_.Database = db_.get();
    vm_ = sim_->Vm("DC0_H0_VM0");
    ASSERT_NE(vm_, nullptr);
    queries::CreateInventoryParams p;
    p.Name = vm_->name;
    p.Vcenter = sim_->Url();
    p.VmId = {vm_->moref, true};
    p.Datacenter = {vm_->datacenter_name, true};
    p.Cluster = {vm_->cluster, true};
    p.ResourcePool = {"Old-Pool", true};
    p.Folder = {"/vm", true};
    ASSERT_TRUE(Q().CreateInventory(Context::Background(), p).has_value());
  }

  http::ResponseWriter migrate(const std::string& id) {
    const json::object data{
        {"Key", 77},
        {"CreatedTime", "2024-09-16T04:50:00Z"},
        {"UserName", "ops"},
        {"Datacenter",
         {{"Name", vm_->datacenter_name},
          {"Datacenter", {{"Type", "Datacenter"}, {"Value", vm_->datacenter}}}}},
        {"ComputeResource", {{"Name", vm_->cluster}}},
        {"Host", {{"Name", vm_->host}}},
        {"SourceHost", {{"Name", "esx-old"}}},
        {"Vm", {{"Name", vm_->name}, {"Vm", {{"Type", "VirtualMachine"}, {"Value", vm_->moref}}}}},
    };
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    r.msg.set(boost::beast::http::field::content_type, "application/cloudevents+json");
    r.msg.body() = json::serialize(json::object{{"id", id},
                                                {"source", sim_->Url()},
                                                {"type", "com.vmware.vsphere.VmMigratedEvent.v0"},
                                                {"data", data}});
    http::ResponseWriter w;
    handler_.VmEvent(w, r);
    return w;
  }

  std::vector<std::string> changes() {
    return sql_->Rows(R"(SELECT Field, OldValue, NewValue FROM "Changes" ORDER BY Cid)");
  }

  Handler handler_;
  const pelorn::testing::VcsimVm* vm_ = nullptr;
};

TEST_F(VmEventPlacementTest, PoolAndFolderFromTheVcenter) {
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
  EXPECT_EQ(changes(), (std::vector<std::string>{"host|esx-old|" + vm_->host}));
  EXPECT_EQ(log_.Count("successfully connected to vCenter"), 0u);
}

}  // namespace
}  // namespace pelorn::handler
