// Lifecycle events posted through POST /api/event, then read back through the read routes on
// the same database file: the real power samples of tests/data/samples (structured and binary)
// change each VM's as-of power state from their moment on, and generated power, rename,
// migration and pool-move events of one VM show in its as-of values, its timeline and its
// powered-on hours, worked out by hand below.
#include <string>
#include <vector>

#include "inventory/read_fixture.h"
#include "inventory/time_text.h"

namespace pelorn::testing {
namespace {

using handler::Handler;
namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Marks a body that holds the whole event, attributes and data together. The samples sent without
// it carry the attributes in Ce- headers and only the data in the body.
const Headers kStructured = {{"Content-Type", "application/cloudevents+json"}};

class EventReadTest : public ReadFixture {
 protected:
  // Calls the handler directly, without a server or socket, so the request's method, target and
  // path are filled in by hand. A status other than 200 is recorded with the response body but
  // does not stop the test.
  unsigned post(const std::string& body, const Headers& headers) {
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    r.msg.target("/api/event");
    r.path = "/api/event";
    for (const auto& [name, value] : headers) r.msg.insert(name, value);
    r.msg.body() = body;
    http::ResponseWriter w;
    handler_.VmEvent(w, r);
    w.Finish();
    EXPECT_EQ(w.Status(), 200u) << w.Body();
    return w.Status();
  }
  // Searches the listing as of `at` by Iid, because rows added by earlier cases stay in the
  // database. When the row is missing it returns an empty object, and the caller's at() on that
  // throws, which ends the test.
  json::object itemAt(int64_t iid, int64_t at) {
    for (const auto& item : AllItems("as_of=" + std::to_string(at))) {
      if (item.at("Iid").as_int64() == iid) return item.as_object();
    }
    ADD_FAILURE() << "row " << iid << " not listed at " << at;
    return {};
  }
};

TEST_F(EventReadTest, PowerSamplesChangeTheAsOfPowerFromTheirMoment) {
  const struct {
    const char* file;
    Headers headers;
    Vm row;
    // This, not Ce-Time, is when the power changes. In the second case the header says September
    // 2021 while this value falls in January 2024, so storing the header's time would fail the
    // check one second before it.
    int64_t at;  // the event's CreatedTime
    const char *before, *after;
  } cases[] = {
      {"DrsVmPoweredOnEvent.veba-kn-py-vm-attr.json", kStructured,
       Vm{.name = "TestVM",
          .vcenter = "https://vcsa.local/sdk",
          .datacenter = "Datacenter",
          .power = 0,
          .vm_id = "vm-596"},
       1620113612, "poweredOff", "poweredOn"},
      {"DrsVmPoweredOnEvent.veba-docs-eventspec-body.json",
       {{"Ce-Source", "https://vcenter-01:443/sdk"},
        {"Ce-Id", "280034"},
        {"Ce-Time", "2021-09-27T19:02:54.063Z"},
        {"Ce-Type", "com.vmware.vsphere.DrsVmPoweredOnEvent.v0"},
        {"Content-Type", "application/json"}},
       Vm{.name = "workload1",
          .vcenter = "https://vcenter-01:443/sdk",
          .datacenter = "jarvis-lab",
          .power = 0,
          .vm_id = "vm-2073"},
       1705496525,
       "poweredOff",
       "poweredOn"},
      {"VmPoweredOffEvent.veba-kn-go-echo.json", kStructured,
       Vm{.name = "test-01",
          .vcenter = "https://10.0.0.1:443/sdk",
          .datacenter = "testDC",
          .power = 1,
          .vm_id = "vm-56"},
       1581456503, "poweredOn", "poweredOff"},
      {"VmPoweredOffEvent.sources-for-knative-readme-body.json",
       {{"Ce-Id", "41"},
        {"Ce-Source", "vcsim.default.svc.cluster.local"},
        {"Ce-Time", "2022-03-21T16:35:39.3101747Z"},
        {"Ce-Type", "com.vmware.vsphere.VmPoweredOffEvent.v0"}},
       Vm{.name = "DC0_H0_VM0",
          .vcenter = "vcsim.default.svc.cluster.local",
          .datacenter = "DC0",
          .power = 1,
          .vm_id = "vm-57"},
       1647880539,
       "poweredOn",
       "poweredOff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Vm row = c.row;
    // One day earlier, so the row already exists at both moments asked about below.
    row.created = c.at - 86400;
    const int64_t iid = Add(row);
    // Asked at the event's own moment before posting, so the different answer after the post can
    // only come from the event.
    EXPECT_EQ(itemAt(iid, c.at).at("PowerStateAsOf"), c.before);
    post(ReadFile(SourceDir() / "tests/data/samples" / c.file), c.headers);
    // The change takes effect at exactly c.at: one second earlier the old state still holds.
    EXPECT_EQ(itemAt(iid, c.at - 1).at("PowerStateAsOf"), c.before);
    EXPECT_EQ(itemAt(iid, c.at).at("PowerStateAsOf"), c.after);
  }
}

constexpr int64_t kT0 = 1'772'323'200;  // 2026-03-01T00:00:00Z
// Seconds since the epoch, h hours after kT0: Hours(10) is 1'772'323'200 + 36'000 = 1'772'359'200.
constexpr int64_t Hours(int64_t h) { return kT0 + h * 3600; }

// A structured event of VM vm-7 of https://vc1/sdk in DC1, at `hours`.
std::string event(const std::string& id, const std::string& kind, int64_t hours,
                  const std::string& extra = "") {
  // `extra` is spliced in after the last member of "data", so it must be empty or begin with a
  // comma; the closing braces end "data" and then the event. Every event names host h2, cluster c2
  // and VM name app01, whatever its kind or hour. The as-of checks therefore also show that a
  // power event does not move the VM, and that the migration at 40 h does not undo the rename at
  // 30 h.
  return R"({"id":")" + id +
         R"(","source":"https://vc1/sdk","specversion":"1.0","type":"com.vmware.vsphere.)" + kind +
         R"(.v0","data":{"Key":1,"ChainId":1,"CreatedTime":")" +
         inventory::FormatRfc3339(Hours(hours)) + R"(","UserName":"VSPHERE.LOCAL\\ops",)" +
         R"("Datacenter":{"Name":"DC1","Datacenter":{"Type":"Datacenter","Value":"datacenter-2"}},)" +
         R"("ComputeResource":{"Name":"c2","ComputeResource":{"Type":"ClusterComputeResource",)" +
         R"("Value":"domain-c9"}},"Host":{"Name":"h2","Host":{"Type":"HostSystem","Value":"host-2"}},)" +
         R"("Vm":{"Name":"app01","Vm":{"Type":"VirtualMachine","Value":"vm-7"}},)" +
         R"("FullFormattedMessage":"","ChangeTag":"","Template":false)" + extra + "}}";
}

// app01 (2 vCPUs, 4 GiB, on, cluster c1, pool rp1) from 0 h: off at 10 h, on at 20 h, renamed
// app02 at 30 h, moved by DRS to host h2 of cluster c2 at 40 h, to pool rp3 at 45 h.
TEST_F(EventReadTest, OneVmsLifecycleInItsAsOfValuesTimelineAndUsage) {
  // The row is given no host here, so HostAsOf is null until an event supplies one.
  const int64_t iid = Add(Vm{.name = "app01",
                             .vcenter = "https://vc1/sdk",
                             .datacenter = "DC1",
                             .created = Hours(0),
                             .vcpus = 2,
                             .ram = 4096,
                             .power = 1,
                             .vm_id = "vm-7"});
  post(event("e1", "VmPoweredOffEvent", 10), kStructured);
  post(event("e2", "VmPoweredOnEvent", 20), kStructured);
  post(event("e3", "VmRenamedEvent", 30, R"(,"OldName":"app01","NewName":"app02")"), kStructured);
  // SourceHost is where the VM came from. The host expected from 40 h on is h2, out of the event's
  // own "Host", and h1 is not filled in for the hours before.
  post(event("e4", "DrsVmMigratedEvent", 40,
             R"(,"SourceHost":{"Name":"h1","Host":{"Type":"HostSystem","Value":"host-1"}})"),
       kStructured);
  post(event("e5", "VmResourcePoolMovedEvent", 45,
             R"(,"OldParent":{"Name":"rp1","ResourcePool":{"Type":"ResourcePool","Value":"r1"}},)"
             R"("NewParent":{"Name":"rp3","ResourcePool":{"Type":"ResourcePool","Value":"r3"}})"),
       kStructured);

  // 5 h lies before all events and 25 h between two of them; the other hours fall exactly on an
  // event, whose change must already show. `host` is a JSON value rather than a string so that
  // null can be expected too.
  const struct {
    int64_t hours;
    const char *name, *power, *cluster;
    json::value host;
    const char* pool;
  } cases[] = {
      {5, "app01", "poweredOn", "c1", nullptr, "rp1"},
      {10, "app01", "poweredOff", "c1", nullptr, "rp1"},
      {25, "app01", "poweredOn", "c1", nullptr, "rp1"},
      {30, "app02", "poweredOn", "c1", nullptr, "rp1"},
      {40, "app02", "poweredOn", "c2", "h2", "rp1"},
      {45, "app02", "poweredOn", "c2", "h2", "rp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    const json::object item = itemAt(iid, Hours(c.hours));
    EXPECT_EQ(item.at("NameAsOf"), c.name);
    EXPECT_EQ(item.at("PowerStateAsOf"), c.power);
    EXPECT_EQ(item.at("ClusterAsOf"), c.cluster);
    EXPECT_EQ(item.at("HostAsOf"), c.host);
    EXPECT_EQ(item.at("ResourcePoolAsOf"), c.pool);
  }

  const Answer a = Get(&Handler::InventoryItem, "", "", "/api/inventory/" + std::to_string(iid));
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::value answer = json::parse(a.body);
  std::vector<std::string> kinds;
  for (const auto& e : answer.at("Timeline").as_array()) {
    // The "created" entry has a null EventType, on which as_string() would throw. It becomes an
    // empty string instead, which is why the expected text is "created " with a trailing space.
    kinds.push_back(std::string(e.at("Kind").as_string()) + " " +
                    std::string(e.at("EventType").is_null() ? "" : e.at("EventType").as_string()));
  }
  // Oldest first. The migration and the pool move share the kind "moved", so only the event type
  // tells them apart.
  EXPECT_EQ(kinds, (std::vector<std::string>{"created ", "power VmPoweredOffEvent",
                                             "power VmPoweredOnEvent", "renamed VmRenamedEvent",
                                             "moved DrsVmMigratedEvent",
                                             "moved VmResourcePoolMovedEvent"}));

  // 50 h: on for 10 + 30 h, at 2 vCPUs and 4 GiB throughout.
  const json::array groups =
      GetJson(&Handler::Usage,
              "group_by=vm&from=" + std::to_string(Hours(0)) + "&to=" + std::to_string(Hours(50)))
          .at("groups")
          .as_array();
  // One group although the VM changed its name, cluster and pool within the window.
  ASSERT_EQ(groups.size(), 1u);
  const json::object& g = groups[0].as_object();
  // VmHours covers the whole window, including the ten hours powered off from 10 h to 20 h. The
  // on-hours weigh only the other 40: 40 × 2 vCPUs = 80 and 40 × 4 GiB = 160. to_number also
  // accepts a whole number written as a JSON integer, where as_double would throw.
  EXPECT_DOUBLE_EQ(g.at("VmHours").to_number<double>(), 50);
  EXPECT_DOUBLE_EQ(g.at("PoweredOnHours").to_number<double>(), 40);
  EXPECT_DOUBLE_EQ(g.at("OnVcpuHours").to_number<double>(), 80);
  EXPECT_DOUBLE_EQ(g.at("OnRamGiBHours").to_number<double>(), 160);
}

}  // namespace
}  // namespace pelorn::testing
