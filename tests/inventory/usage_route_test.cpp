// GET /api/usage on the real service: the hand-worked figures of usage_test.cpp through the
// route for every grouping, the CSV and XLSX forms equal to the JSON one, and the 400 answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_service.h"

namespace pelorn::testing {
namespace {

constexpr int64_t kT0 = 1'767'225'600;  // 2026-01-01T00:00:00Z
std::string At(int64_t hours) { return std::to_string(kT0 + hours * 3600); }

// The period [0 h, 100 h) from 2026-01-01 over four VMs (see usage_test.cpp for the working):
//  web01: created at 10 h with 2 vCPUs, 4 GiB, 50 GiB; 4 vCPUs at 20 h; 8 GiB and 100 GiB at
//         50 h; deleted at 80 h.
//  db01:  created at -50 h with 1 vCPU, 2 GiB, 10 GiB in rp1; 8 vCPUs and 1 GiB at -10 h; moved
//         to rp2 at 40 h; only RAM to 3 GiB at 60 h; never deleted.
//  old01: created at -100 h, deleted at -1 h: outside the period.
//  tmp01: no creation time, no folder; 2 vCPUs, 1 GiB, 20 GiB; deleted at 30 h.
class UsageRouteTest : public ReadService {
 protected:
  static void SetUpTestSuite() {
    ReadService::SetUpTestSuite();
    if (HasFatalFailure()) return;
    db().Exec(
        R"(INSERT INTO "Inventory" ("Iid", "Name", "Vcenter", "VmId", "CreationTime",
             "DeletionTime", "ResourcePool", "Datacenter", "Cluster", "Folder",
             "ProvisionedDisk", "InitialVcpus", "InitialRam", "PowerState") VALUES
           (1, 'web01', 'vc1', 'vm-1', )" +
        At(10) + ", " + At(80) + R"(, 'rp1', 'dc1', 'cl1', '/dc1/vm/prod', 50, 2, 4096, 1),
           (2, 'db01', 'vc1', 'vm-2', )" +
        At(-50) + R"(, NULL, 'rp1', 'dc1', 'cl2', '/dc1/vm/prod/db', 10, 1, 2048, 1),
           (3, 'old01', 'vc2', 'vm-3', )" +
        At(-100) + ", " + At(-1) + R"(, 'rp3', 'dc2', 'cl3', '/dc2/vm', 40, 4, 4096, 0),
           (4, 'tmp01', 'vc2', 'vm-4', NULL, )" +
        At(30) + R"(, 'rp3', 'dc2', 'cl3', NULL, 20, 2, 1024, 0);
         INSERT INTO "Updates" ("InventoryId", "UpdateTime", "UpdateType", "NewVcpus",
             "NewRam", "NewProvisionedDisk", "NewResourcePool") VALUES
           (1, )" +
        At(20) + R"(, 'reconfigure', 4, NULL, NULL, NULL),
           (1, )" +
        At(50) + R"(, 'reconfigure', NULL, 8192, 100, NULL),
           (2, )" +
        At(-10) + R"(, 'reconfigure', 8, 1024, NULL, NULL),
           (2, )" +
        At(40) + R"(, 'reconfigure', NULL, NULL, NULL, 'rp2'),
           (2, )" +
        At(60) + R"(, 'reconfigure', NULL, 3072, NULL, NULL);)");
  }

  static std::string period() { return "from=2026-01-01T00:00:00Z&to=" + At(100); }
};

struct Group {
  boost::json::value group;  // a string, or null
  double vm, vcpu, ram, disk;
};

// The groups of a JSON answer as Group records, with the keys each must have.
std::vector<Group> groupsOf(const boost::json::value& answer, bool by_vm) {
  std::vector<Group> out;
  for (const auto& g : answer.at("groups").as_array()) {
    const auto& o = g.as_object();
    EXPECT_EQ(o.size(), by_vm ? 7u : 5u) << o;
    if (by_vm) {
      EXPECT_EQ(o.at("Name"), o.at("Group"));
    }
    out.push_back({o.at("Group"), o.at("VmHours").to_number<double>(),
                   o.at("VcpuHours").to_number<double>(), o.at("RamGiBHours").to_number<double>(),
                   o.at("DiskGiBHours").to_number<double>()});
  }
  return out;
}

TEST_F(UsageRouteTest, HandWorkedFiguresForEveryGrouping) {
  const boost::json::value null;
  const std::string web01_life = "from=" + At(30) + "&to=" + At(60);
  const struct {
    std::string query;
    std::string group_by;  // as the answer names it
    std::vector<Group> want;
  } cases[] = {
      {period() + "&group_by=vm",
       "vm",
       {{"db01", 100, 800, 180, 1000}, {"tmp01", 30, 60, 30, 600}, {"web01", 70, 260, 400, 5000}}},
      // The default grouping.
      {period(),
       "vm",
       {{"db01", 100, 800, 180, 1000}, {"tmp01", 30, 60, 30, 600}, {"web01", 70, 260, 400, 5000}}},
      {period() + "&group_by=folder",
       "folder",
       {{null, 30, 60, 30, 600},
        {"/dc1/vm/prod", 70, 260, 400, 5000},
        {"/dc1/vm/prod/db", 100, 800, 180, 1000}}},
      // db01's move at 40 h: 40 h in rp1 with 8 vCPUs, 1 GiB, 10 GiB; 60 h in rp2 with 1 GiB for
      // 20 h and 3 GiB for 40 h.
      {period() + "&group_by=resource_pool",
       "resource_pool",
       {{"rp1", 70 + 40, 260 + 320, 400 + 40, 5000 + 400},
        {"rp2", 60, 480, 140, 600},
        {"rp3", 30, 60, 30, 600}}},
      {period() + "&group_by=cluster",
       "cluster",
       {{"cl1", 70, 260, 400, 5000}, {"cl2", 100, 800, 180, 1000}, {"cl3", 30, 60, 30, 600}}},
      {period() + "&group_by=datacenter",
       "datacenter",
       {{"dc1", 170, 1060, 580, 6000}, {"dc2", 30, 60, 30, 600}}},
      {period() + "&group_by=vcenter",
       "vcenter",
       {{"vc1", 170, 1060, 580, 6000}, {"vc2", 30, 60, 30, 600}}},
      // The list's filters, applied to the VM's row: the folder and everything below it...
      {period() + "&group_by=vcenter&folder=/dc1/vm/prod",
       "vcenter",
       {{"vc1", 170, 1060, 580, 6000}}},
      {period() + "&group_by=vcenter&folder=db", "vcenter", {{"vc1", 100, 800, 180, 1000}}},
      {period() + "&power=off", "vm", {{"tmp01", 30, 60, 30, 600}}},
      // ...and the resource pool as of the last moment counted: db01 is in rp2 then, yet its
      // hours in rp1 before the move stay with rp1.
      {period() + "&group_by=resource_pool&resource_pool=rp2",
       "resource_pool",
       {{"rp1", 40, 320, 40, 400}, {"rp2", 60, 480, 140, 600}}},
      // A period inside web01's life: 4 vCPUs throughout, 4 GiB and 50 GiB until 50 h, then 8 GiB
      // and 100 GiB.
      {web01_life + "&group_by=cluster&q=WEB",
       "cluster",
       {{"cl1", 30, 30 * 4, 20 * 4 + 10 * 8, 20 * 50 + 10 * 100}}},
      // old01 alone, deleted before the period: no groups.
      {period() + "&folder=/dc2", "vm", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = get("/api/usage?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    const auto answer = r.Json();
    EXPECT_EQ(answer.at("group_by"), c.group_by.c_str());
    const auto got = groupsOf(answer, c.group_by == "vm");
    ASSERT_EQ(got.size(), c.want.size()) << answer;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].group, c.want[i].group);
      EXPECT_DOUBLE_EQ(got[i].vm, c.want[i].vm);
      EXPECT_DOUBLE_EQ(got[i].vcpu, c.want[i].vcpu);
      EXPECT_DOUBLE_EQ(got[i].ram, c.want[i].ram);
      EXPECT_DOUBLE_EQ(got[i].disk, c.want[i].disk);
    }
  }
  // The period as RFC 3339 in UTC, whichever form it came in; each VM's group carries its row id.
  const auto answer = get("/api/usage?from=2026-01-01T01:00:00%2B01:00&to=" + At(100)).Json();
  EXPECT_EQ(answer.at("from"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(answer.at("to"), "2026-01-05T04:00:00Z");
  const auto& vms = answer.at("groups").as_array();
  ASSERT_EQ(vms.size(), 3u);
  EXPECT_EQ(vms[0].at("Iid"), 2);
  EXPECT_EQ(vms[2].at("Iid"), 1);
}

// The same groups in all three forms: CSV read by Python's csv, XLSX by openpyxl.
TEST_F(UsageRouteTest, CsvAndXlsxEqualTheJson) {
  for (const std::string group_by : {"vm", "folder", "resource_pool"}) {
    SCOPED_TRACE(group_by);
    const std::string query = "/api/usage?" + period() + "&group_by=" + group_by;
    const auto json = get(query).Json().at("groups");
    ASSERT_EQ(json.as_array().size(), 3u);

    const Reply csv = get(query + "&format=csv");
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"usage-" + group_by +
                                                     "-20260101T000000Z-20260105T040000Z.csv\"");
    EXPECT_EQ(readTable(csv, "csv"), json);

    // Accept chooses CSV too.
    const Reply accepted = get(query, {"Accept: text/csv"});
    EXPECT_EQ(accepted.Header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(accepted.body, csv.body);

    const Reply xlsx = get(query + "&format=xlsx");
    ASSERT_EQ(xlsx.status, 200) << xlsx.body;
    EXPECT_EQ(xlsx.Header("Content-Type"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(xlsx.Header("Content-Disposition"), "attachment; filename=\"usage-" + group_by +
                                                      "-20260101T000000Z-20260105T040000Z.xlsx\"");
    EXPECT_EQ(readTable(xlsx, "xlsx"), json);
  }
}

TEST_F(UsageRouteTest, RefusesBadParametersWithTheirName) {
  const std::string from = "from=" + At(0);
  const struct {
    std::string query;
    std::string names;  // what the error must mention
  } cases[] = {
      {"to=" + At(100), "\"from\""},
      {from, "\"to\""},
      {from + "&to=" + At(0), "\"to\""},
      {from + "&to=" + At(-1), "\"to\""},
      {"from=yesterday&to=" + At(100), "\"from\""},
      {from + "&to=2026-01-05", "\"to\""},
      {period() + "&group_by=host", "\"group_by\""},
      {period() + "&format=pdf", "\"format\""},
      {period() + "&state=all", "\"state\""},
      {period() + "&folder=", "\"folder\""},
      {period() + "&power=maybe", "\"power\""},
      {period() + "&color=red", "\"color\""},
      {period() + "&group_by=vm&group_by=folder", "\"group_by\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = get("/api/usage?" + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    const auto body = r.Json();
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.as_object().size(), 1u);
    EXPECT_NE(std::string(body.at("error").as_string()).find(c.names), std::string::npos) << body;
  }
  // The API token guards it like the write routes.
  EXPECT_EQ(get("/api/usage?" + period(), {}, false).status, 401);
}

}  // namespace
}  // namespace pelorn::testing
