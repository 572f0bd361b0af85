// The lifecycle changes ("Changes") through the read routes on a real database file: one VM
// powered off and on again, resized while off, renamed, and moved to another cluster, host and
// pool, read as of a moment before and after each change (the list, its filters, its CSV as
// Python's csv module reads it), in its timeline, in the totals per cluster and in the usage
// with its powered-on hours, every figure worked out by hand below.
#include <string>
#include <vector>

#include "inventory/items.h"
#include "inventory/read_fixture.h"
#include "inventory/summary.h"
#include "inventory/time_text.h"
#include "inventory/usage_report.h"

namespace pelorn::testing {
namespace {

using handler::Handler;
namespace json = boost::json;

constexpr int64_t kT0 = 1'772'323'200;  // 2026-03-01T00:00:00Z
constexpr int64_t Hours(int64_t h) { return kT0 + h * 3600; }
std::string At(int64_t hours) { return std::to_string(Hours(hours)); }

constexpr const char* kReadCsv = R"(
import csv, json, sys
with open(sys.argv[1], newline='') as f:
    print(json.dumps(list(csv.DictReader(f, strict=True))))
)";

// app01 (2 vCPUs, 4 GiB, powered on, cluster c1, pool rp1), created at 0 h:
//   10 h powered off; 15 h 4 vCPUs (an update); 20 h powered on; 30 h renamed app02;
//   35 h pool rp9 (an update); 40 h migrated to c2 and host h2 with pool rp3 (one event).
// other (2 vCPUs, 4 GiB, powered on, c1, rp1), created at 0 h: 5 h pool rp5 (a change), 8 h
//   pool rp6 (an update, the later of the two); suspended at 60 h.
class LifecycleTest : public ReadFixture {
 protected:
  void SetUp() override {
    ReadFixture::SetUp();
    app_ = Add(Vm{.name = "app01", .created = Hours(0), .vcpus = 2, .ram = 4096, .power = 1});
    other_ = Add(Vm{.name = "other", .created = Hours(0), .vcpus = 2, .ram = 4096, .power = 1});
    Add(Change{app_, "power", Hours(10), "poweredOn", "poweredOff", "VmPoweredOffEvent", "alice"});
    Add(Update{.iid = app_, .time = Hours(15), .vcpus = 4});
    Add(Change{app_, "power", Hours(20), "poweredOff", "poweredOn", "VmPoweredOnEvent", "bob"});
    Add(Change{app_, "name", Hours(30), "app01", "app02", "VmRenamedEvent", "carol"});
    Add(Update{.iid = app_, .time = Hours(35), .pool = "rp9"});
    // The event names the old cluster only; the host and pool it came from are replayed.
    Add(Change{app_, "cluster", Hours(40), "c1", "c2", "VmMigratedEvent", "dave"});
    Add(Change{app_, "host", Hours(40), std::nullopt, "h2", "VmMigratedEvent", "dave"});
    Add(Change{app_, "resource_pool", Hours(40), std::nullopt, "rp3", "VmMigratedEvent", "dave"});
    Add(Change{other_, "resource_pool", Hours(5), "rp1", "rp5", "VmResourcePoolMovedEvent",
               "erin"});
    Add(Update{.iid = other_, .time = Hours(8), .pool = "rp6"});
    Add(Change{other_, "power", Hours(60), "poweredOn", "suspended", "VmSuspendedEvent", "erin"});
  }

  json::object appAt(int64_t hours) {
    for (const auto& item : AllItems("as_of=" + At(hours))) {
      if (item.at("Iid").as_int64() == app_) return item.as_object();
    }
    ADD_FAILURE() << "app01 not listed at " << hours << " h";
    return {};
  }
  std::vector<std::string> namesOf(const std::string& query) {
    std::vector<std::string> out;
    for (const auto& item : AllItems(query)) out.emplace_back(item.at("NameAsOf").as_string());
    return out;
  }

  int64_t app_ = 0;
  int64_t other_ = 0;
};

TEST_F(LifecycleTest, AsOfValuesFollowEachChange) {
  const struct {
    int64_t hours;
    const char *name, *power, *cluster;
    json::value host;
    const char* pool;
    int64_t vcpus;
  } cases[] = {
      {5, "app01", "poweredOn", "c1", nullptr, "rp1", 2},
      {10, "app01", "poweredOff", "c1", nullptr, "rp1", 2},
      {16, "app01", "poweredOff", "c1", nullptr, "rp1", 4},
      {25, "app01", "poweredOn", "c1", nullptr, "rp1", 4},
      {32, "app02", "poweredOn", "c1", nullptr, "rp1", 4},
      {36, "app02", "poweredOn", "c1", nullptr, "rp9", 4},
      {45, "app02", "poweredOn", "c2", "h2", "rp3", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    const json::object item = appAt(c.hours);
    EXPECT_EQ(item.at("NameAsOf"), c.name);
    EXPECT_EQ(item.at("PowerStateAsOf"), c.power);
    EXPECT_EQ(item.at("ClusterAsOf"), c.cluster);
    EXPECT_EQ(item.at("DatacenterAsOf"), "dc1");
    EXPECT_EQ(item.at("FolderAsOf"), "/dc1/vm");
    EXPECT_EQ(item.at("HostAsOf"), c.host);
    EXPECT_EQ(item.at("ResourcePoolAsOf"), c.pool);
    EXPECT_EQ(item.at("Vcpus"), c.vcpus);
    // The stored columns stay the row as created, for an import of it elsewhere.
    EXPECT_EQ(item.at("Name"), "app01");
    EXPECT_EQ(item.at("Cluster"), "c1");
    EXPECT_EQ(item.at("PowerState"), 1);
  }
  EXPECT_EQ(appAt(45).at("LastChange"), json::value(inventory::FormatRfc3339(Hours(40))));
}

TEST_F(LifecycleTest, FiltersAndSortJudgeTheAsOfValues) {
  using Names = std::vector<std::string>;
  const struct {
    std::string query;
    Names want;
  } cases[] = {
      {"as_of=" + At(36) + "&cluster=c1", {"app02", "other"}},
      {"as_of=" + At(45) + "&cluster=c1", {"other"}},
      {"as_of=" + At(45) + "&cluster=c2", {"app02"}},
      {"as_of=" + At(45) + "&resource_pool=rp3", {"app02"}},
      {"as_of=" + At(36) + "&resource_pool=rp9", {"app02"}},
      {"as_of=" + At(6) + "&resource_pool=rp5", {"other"}},
      {"as_of=" + At(36) + "&resource_pool=rp5", {}},
      {"as_of=" + At(36) + "&resource_pool=rp6", {"other"}},
      {"as_of=" + At(25) + "&q=APP02", {}},
      {"as_of=" + At(32) + "&q=APP02", {"app02"}},
      {"as_of=" + At(12) + "&power=off", {"app01"}},
      {"as_of=" + At(12) + "&power=on", {"other"}},
      {"as_of=" + At(25) + "&power=off", {}},
      // Suspended is not on.
      {"as_of=" + At(60) + "&power=off", {"other"}},
      {"as_of=" + At(60) + "&power=on", {"app02"}},
      {"as_of=" + At(45) + "&sort=-ClusterAsOf", {"app02", "other"}},
      {"as_of=" + At(36) + "&sort=-ClusterAsOf", {"other", "app02"}},
      {"as_of=" + At(32) + "&sort=-NameAsOf", {"other", "app02"}},
      {"as_of=" + At(45) + "&sort=HostAsOf", {"other", "app02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(namesOf(c.query), c.want);
    // The page's total counts the same rows.
    const json::object page = GetJson(&Handler::InventoryList, c.query);
    EXPECT_EQ(page.at("total"), static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(LifecycleTest, CsvCarriesTheAsOfValues) {
  const struct {
    int64_t hours;
    const char *name, *power, *cluster, *host, *pool;
  } cases[] = {
      {12, "app01", "poweredOff", "c1", "", "rp1"},
      {45, "app02", "poweredOn", "c2", "h2", "rp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    const Answer a = Get(&Handler::InventoryList, "format=csv&as_of=" + At(c.hours));
    ASSERT_EQ(a.status, 200u) << a.body;
    const json::array rows = RunPython(kReadCsv, a.body, "list.csv").as_array();
    ASSERT_EQ(rows.size(), 2u);
    const json::object& app = rows[0].as_object();  // sorted by the stored name: app01 first
    EXPECT_EQ(app.at("Name"), "app01");
    EXPECT_EQ(app.at("NameAsOf"), c.name);
    EXPECT_EQ(app.at("PowerStateAsOf"), c.power);
    EXPECT_EQ(app.at("ClusterAsOf"), c.cluster);
    EXPECT_EQ(app.at("HostAsOf"), c.host);
    EXPECT_EQ(app.at("ResourcePoolAsOf"), c.pool);
    EXPECT_EQ(rows[1].at("PowerStateAsOf"), "poweredOn");
  }
}

TEST_F(LifecycleTest, TimelineListsEachChangeInTimeOrder) {
  const Answer a = Get(&Handler::InventoryItem, "", "", "/api/inventory/" + std::to_string(app_));
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::value answer = json::parse(a.body);
  const auto entry = [](int64_t hours, const char* kind, const char* changes, const char* user,
                        const char* event_type) {
    return "{\"Time\": \"" + inventory::FormatRfc3339(Hours(hours)) + "\", \"Unix\": " + At(hours) +
           ", \"Kind\": \"" + kind + "\", \"Changes\": [" + changes + "], \"User\": " + user +
           ", \"EventType\": " + event_type + "}";
  };
  const std::string want =
      "[" +
      entry(0, "created",
            R"({"Field": "Vcpus", "From": null, "To": 2},
               {"Field": "RamMiB", "From": null, "To": 4096},
               {"Field": "DiskGiB", "From": null, "To": 40},
               {"Field": "ResourcePool", "From": null, "To": "rp1"})",
            "null", "null") +
      "," +
      entry(10, "power", R"({"Field": "PowerState", "From": "poweredOn", "To": "poweredOff"})",
            R"("alice")", R"("VmPoweredOffEvent")") +
      "," + entry(15, "updated", R"({"Field": "Vcpus", "From": 2, "To": 4})", "null", "null") +
      "," +
      entry(20, "power", R"({"Field": "PowerState", "From": "poweredOff", "To": "poweredOn"})",
            R"("bob")", R"("VmPoweredOnEvent")") +
      "," +
      entry(30, "renamed", R"({"Field": "Name", "From": "app01", "To": "app02"})", R"("carol")",
            R"("VmRenamedEvent")") +
      "," +
      entry(35, "updated", R"({"Field": "ResourcePool", "From": "rp1", "To": "rp9"})", "null",
            "null") +
      "," +
      entry(40, "moved",
            R"({"Field": "Cluster", "From": "c1", "To": "c2"},
               {"Field": "Host", "From": null, "To": "h2"},
               {"Field": "ResourcePool", "From": "rp9", "To": "rp3"})",
            R"("dave")", R"("VmMigratedEvent")") +
      "]";
  EXPECT_EQ(answer.at("Timeline"), json::parse(want));
  // The item is as of now: after every change.
  EXPECT_EQ(answer.at("Item").at("NameAsOf"), "app02");
  EXPECT_EQ(answer.at("Item").at("ClusterAsOf"), "c2");
}

TEST_F(LifecycleTest, SummaryCountsAVmInItsClusterFromTheMoveOn) {
  const auto groups = [&](const std::string& query) {
    std::vector<std::vector<json::value>> out;
    const json::object answer = GetJson(&Handler::Summary, query);
    for (const auto& g : answer.at("groups").as_array()) {
      out.push_back({g.at("Group"), g.at("Vms"), g.at("PoweredOn"), g.at("Vcpus")});
    }
    return out;
  };
  using G = std::vector<std::vector<json::value>>;
  const struct {
    std::string query;
    G want;
  } cases[] = {
      {"group_by=cluster&as_of=" + At(5), {{"c1", 2, 2, 4}}},
      {"group_by=cluster&as_of=" + At(12), {{"c1", 2, 1, 4}}},
      {"group_by=cluster&as_of=" + At(39), {{"c1", 2, 2, 6}}},
      {"group_by=cluster&as_of=" + At(40), {{"c1", 1, 1, 2}, {"c2", 1, 1, 4}}},
      {"group_by=resource_pool&as_of=" + At(6), {{"rp1", 1, 1, 2}, {"rp5", 1, 1, 2}}},
      {"group_by=resource_pool&as_of=" + At(36), {{"rp6", 1, 1, 2}, {"rp9", 1, 1, 4}}},
      {"group_by=resource_pool&as_of=" + At(45), {{"rp3", 1, 1, 4}, {"rp6", 1, 1, 2}}},
      {"group_by=power&as_of=" + At(12), {{"off", 1, 0, 2}, {"on", 1, 1, 2}}},
      {"group_by=cluster&cluster=c2&as_of=" + At(45), {{"c2", 1, 1, 4}}},
      {"group_by=power&as_of=" + At(60), {{"off", 1, 0, 2}, {"on", 1, 1, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(groups(c.query), c.want);
  }
}

// Powered on over [0, 10) and [20, ...): vCPUs 2 until 15 h, then 4; RAM 4 GiB throughout.
TEST_F(LifecycleTest, UsageCountsPoweredOnHoursByHand) {
  struct Want {
    json::value group;
    double vm, vcpu, on, on_vcpu, on_ram;
  };
  const struct {
    std::string query;
    std::vector<Want> want;
  } cases[] = {
      // app01 (the row names its group): 50 h, 2×15 + 4×35 vCPU-hours; on 10 + 30 h, 2×10 + 4×30.
      {"group_by=vm&from=" + At(0) + "&to=" + At(50),
       {{"app01", 50, 170, 40, 140, 160}, {"other", 50, 100, 50, 100, 200}}},
      // Starting while off: 38 h, 2×3 + 4×35; on from 20 h only, at the 4 vCPUs set while off.
      {"group_by=vm&from=" + At(12) + "&to=" + At(50),
       {{"app01", 38, 146, 30, 120, 120}, {"other", 38, 76, 38, 76, 152}}},
      // Ending while off: on 10 h of 14.
      {"group_by=vm&from=" + At(0) + "&to=" + At(14) + "&q=app", {{"app01", 14, 28, 10, 20, 40}}},
      // c1 holds app until 40 h (on 10 + 20 h, 2×10 + 4×20) and other; c2 app's last 10 h.
      {"group_by=cluster&from=" + At(0) + "&to=" + At(50),
       {{"c1", 90, 230, 80, 200, 320}, {"c2", 10, 40, 10, 40, 40}}},
      // app: rp1 until the update's move to rp9 at 35 h (on 10 + 15 h), rp9 5 h, the event's
      // rp3 10 h; other: rp1 5 h, rp5 3 h, rp6 42 h.
      {"group_by=resource_pool&from=" + At(0) + "&to=" + At(50),
       {{"rp1", 40, 120, 30, 90, 120},
        {"rp3", 10, 40, 10, 40, 40},
        {"rp5", 3, 6, 3, 6, 12},
        {"rp6", 42, 84, 42, 84, 168},
        {"rp9", 5, 20, 5, 20, 20}}},
      // The filter judges the cluster as of the last moment counted: app only, all its hours.
      {"group_by=vm&cluster=c2&from=" + At(0) + "&to=" + At(50),
       {{"app01", 50, 170, 40, 140, 160}}},
      // other suspended at 60 h: on 10 h of 20.
      {"group_by=vm&q=other&from=" + At(50) + "&to=" + At(70), {{"other", 20, 40, 10, 20, 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json::array groups = GetJson(&Handler::Usage, c.query).at("groups").as_array();
    ASSERT_EQ(groups.size(), c.want.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const json::object& g = groups[i].as_object();
      const Want& w = c.want[i];
      SCOPED_TRACE(json::serialize(g));
      EXPECT_EQ(g.at("Group"), w.group);
      EXPECT_DOUBLE_EQ(g.at("VmHours").to_number<double>(), w.vm);
      EXPECT_DOUBLE_EQ(g.at("VcpuHours").to_number<double>(), w.vcpu);
      EXPECT_DOUBLE_EQ(g.at("RamGiBHours").to_number<double>(), w.vm * 4);
      EXPECT_DOUBLE_EQ(g.at("PoweredOnHours").to_number<double>(), w.on);
      EXPECT_DOUBLE_EQ(g.at("OnVcpuHours").to_number<double>(), w.on_vcpu);
      EXPECT_DOUBLE_EQ(g.at("OnRamGiBHours").to_number<double>(), w.on_ram);
    }
  }
}

// Each as-of value seeks "ChangesAsOf" for its VM and field; the page sorted by the stored name
// still walks the name index without a sort, and the usage's read of the power entries walks
// the same index in VM order.
TEST_F(LifecycleTest, AsOfValuesSeekTheChangesIndex) {
  constexpr std::string_view kSeek =
      "SEARCH c USING INDEX ChangesAsOf (InventoryId=? AND Field=? AND ChangeTime<?)";
  inventory::Filters cluster;
  cluster.cluster = "c2";
  inventory::Statement page =
      inventory::ItemsStatement(cluster, Hours(45), {inventory::kItemName, false}, std::nullopt);
  page.Sql(" LIMIT 501");
  const inventory::Statement summary =
      inventory::SummaryStatement(cluster, Hours(45), inventory::GroupBy::kCluster);
  inventory::UsageRequest usage;
  usage.period = {Hours(0), Hours(50), Hours(100)};
  const inventory::Statement power = inventory::UsageChangesStatement(usage);
  for (const inventory::Statement* st :
       {static_cast<const inventory::Statement*>(&page), &summary}) {
    const std::string plan = Plan(st->Text(), st->Args());
    SCOPED_TRACE(plan);
    EXPECT_NE(plan.find(kSeek), std::string::npos);
    EXPECT_EQ(plan.find("SCAN c"), std::string::npos);
  }
  const std::string page_plan = Plan(page.Text(), page.Args());
  EXPECT_EQ(page_plan.find("TEMP B-TREE"), std::string::npos) << page_plan;
  const std::string power_plan = Plan(power.Text(), power.Args());
  // In the index's VM order; only each VM's few entries are put in time order.
  EXPECT_NE(power_plan.find("ChangesAsOf"), std::string::npos) << power_plan;
  EXPECT_EQ(power_plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << power_plan;
}

}  // namespace
}  // namespace pelorn::testing
