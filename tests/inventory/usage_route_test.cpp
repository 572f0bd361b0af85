// GET /api/usage through the handler on a real database file: the hand-worked figures of
// usage_test.cpp for every grouping and filter, the CSV and XLSX forms as Python's csv module
// and openpyxl read them equal to the JSON, and the 400 answers.
#include <string>
#include <vector>

#include "inventory/read_fixture.h"
#include "inventory/usage_report.h"

namespace pelorn::testing {
namespace {

using handler::Handler;

constexpr int64_t kT0 = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr int64_t Hours(int64_t h) { return kT0 + h * 3600; }
std::string At(int64_t hours) { return std::to_string(Hours(hours)); }

// An export's rows as objects keyed by its header row, numbers as numbers and empty cells null
// (CSV keeps a text column's texts, as the JSON has them).
constexpr const char* kReadCsv = R"(
import csv, json, sys
def value(name, text):
    if text == "": return None
    if name in ("Group", "Name"): return text
    return float(text) if "." in text or "e" in text else int(text)
with open(sys.argv[1], newline='') as f:
    rows = list(csv.reader(f, strict=True))
print(json.dumps([{k: value(k, v) for k, v in zip(rows[0], r)} for r in rows[1:]]))
)";
constexpr const char* kReadXlsx = R"(
import json, sys, openpyxl
rows = list(openpyxl.load_workbook(sys.argv[1]).active.iter_rows(values_only=True))
print(json.dumps([dict(zip(rows[0], r)) for r in rows[1:]]))
)";

// The period [0 h, 100 h) from 2026-01-01 over four VMs (see usage_test.cpp for the working):
//  web01: created at 10 h with 2 vCPUs, 4 GiB, 50 GiB; 4 vCPUs at 20 h; 8 GiB and 100 GiB at
//         50 h; deleted at 80 h.
//  db01:  created at -50 h with 1 vCPU, 2 GiB, 10 GiB in rp1; 8 vCPUs and 1 GiB at -10 h; moved
//         to rp2 at 40 h; only RAM to 3 GiB at 60 h; never deleted.
//  old01: created at -100 h, deleted at -1 h: outside the period.
//  tmp01: no creation time, no folder; 2 vCPUs, 1 GiB, 20 GiB; powered off; deleted at 30 h.
class UsageRouteTest : public ReadFixture {
 protected:
  void SetUp() override {
    ReadFixture::SetUp();
    const int64_t web = Add(Vm{.name = "web01",
                               .cluster = "cl1",
                               .folder = "/dc1/vm/prod",
                               .created = Hours(10),
                               .deleted = Hours(80),
                               .vcpus = 2,
                               .ram = 4096,
                               .disk = 50});
    const int64_t db = Add(Vm{.name = "db01",
                              .cluster = "cl2",
                              .folder = "/dc1/vm/prod/db",
                              .created = Hours(-50),
                              .vcpus = 1,
                              .ram = 2048,
                              .disk = 10});
    Add(Vm{.name = "old01",
           .vcenter = "vc2",
           .datacenter = "dc2",
           .cluster = "cl3",
           .folder = "/dc2/vm",
           .pool = "rp3",
           .created = Hours(-100),
           .deleted = Hours(-1)});
    Add(Vm{.name = "tmp01",
           .vcenter = "vc2",
           .datacenter = "dc2",
           .cluster = "cl3",
           .folder = std::nullopt,
           .pool = "rp3",
           .created = std::nullopt,
           .deleted = Hours(30),
           .vcpus = 2,
           .ram = 1024,
           .disk = 20,
           .power = 0});
    Add(Update{.iid = web, .time = Hours(20), .vcpus = 4});
    Add(Update{.iid = web, .time = Hours(50), .ram = 8192, .disk = 100});
    Add(Update{.iid = db, .time = Hours(-10), .vcpus = 8, .ram = 1024});
    Add(Update{.iid = db, .time = Hours(40), .pool = "rp2"});
    Add(Update{.iid = db, .time = Hours(60), .ram = 3072});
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
    EXPECT_EQ(o.size(), by_vm ? 10u : 8u) << o;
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
    const auto answer = GetJson(&Handler::Usage, c.query);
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
  const auto answer = GetJson(&Handler::Usage, "from=2026-01-01T01:00:00%2B01:00&to=" + At(100));
  EXPECT_EQ(answer.at("from"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(answer.at("to"), "2026-01-05T04:00:00Z");
  const auto& vms = answer.at("groups").as_array();
  ASSERT_EQ(vms.size(), 3u);
  EXPECT_EQ(vms[0].at("Iid"), 2);
  EXPECT_EQ(vms[2].at("Iid"), 1);
}

// One pass in the integrator's order straight from the indexes, whatever the grouping and the
// filters: no sort, and no "Updates" row read beside the covering index.
TEST_F(UsageRouteTest, ReadsInOrderWithoutSorting) {
  inventory::Filters none, folder, pool;
  folder.folder = "/dc1";
  pool.resource_pool = "rp2";
  for (std::size_t g = 0; g < inventory::kUsageGroupByNames.size(); ++g) {
    for (const inventory::Filters* filters : {&none, &folder, &pool}) {
      SCOPED_TRACE(std::string(inventory::kUsageGroupByNames[g]) + " " + filters->Key());
      inventory::UsageRequest req;
      req.period = {Hours(0), Hours(100), Hours(1000)};
      req.group_by = static_cast<inventory::UsageGroupBy>(g);
      req.filters = *filters;
      const inventory::Statement st = inventory::UsageStatement(req);
      const std::string all = Plan(st.Text(), st.Args());
      EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
      EXPECT_NE(all.find("SCAN i\n"), std::string::npos) << all;
      EXPECT_NE(all.find("SEARCH u USING COVERING INDEX UpdatesUsage (InventoryId=? AND "
                         "UpdateTime<?) LEFT-JOIN"),
                std::string::npos)
          << all;
    }
  }
}

// The same groups in all three forms: CSV read by Python's csv, XLSX by openpyxl.
TEST_F(UsageRouteTest, CsvAndXlsxEqualTheJson) {
  for (const std::string group_by : {"vm", "folder", "resource_pool"}) {
    SCOPED_TRACE(group_by);
    const std::string query = period() + "&group_by=" + group_by;
    const boost::json::value json = GetJson(&Handler::Usage, query).at("groups");
    ASSERT_EQ(json.as_array().size(), 3u);
    const std::string file =
        "attachment; filename=\"usage-" + group_by + "-20260101T000000Z-20260105T040000Z";

    const Answer csv = Get(&Handler::Usage, query + "&format=csv");
    ASSERT_EQ(csv.status, 200u) << csv.body;
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
    EXPECT_EQ(csv.disposition, file + ".csv\"");
    EXPECT_EQ(RunPython(kReadCsv, csv.body, "usage.csv"), json);
    // Accept chooses CSV too.
    EXPECT_EQ(Get(&Handler::Usage, query, "text/csv").body, csv.body);

    const Answer xlsx = Get(&Handler::Usage, query + "&format=xlsx");
    ASSERT_EQ(xlsx.status, 200u) << xlsx.body;
    EXPECT_EQ(xlsx.content_type,
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(xlsx.disposition, file + ".xlsx\"");
    EXPECT_EQ(RunPython(kReadXlsx, xlsx.body, "usage.xlsx"), json);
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
    const Answer a = Get(&Handler::Usage, c.query);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    boost::system::error_code ec;
    const boost::json::value body = boost::json::parse(a.body, ec);
    ASSERT_FALSE(ec) << a.body;
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.as_object().size(), 1u);
    EXPECT_NE(std::string(body.at("error").as_string()).find(c.names), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace pelorn::testing
