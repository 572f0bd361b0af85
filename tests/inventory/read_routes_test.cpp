// The read routes through the handler on a real database file: the as-of rule, the filters,
// sorting and paging, the parameter errors, the summary against the list, and the events.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "inventory/paging.h"
#include "inventory/read_fixture.h"
#include "inventory/time_text.h"
#include "server/handler/read_request.h"

namespace pelorn::testing {
namespace {

namespace json = boost::json;
using handler::Handler;

// The moments lie one hour apart, so the expected texts below read 12:00, 13:00, 14:00 and 15:00
// on the same day.
constexpr int64_t kCreated = 1772366400;  // 2026-03-01T12:00:00Z
constexpr int64_t kResized1 = kCreated + 3600;
constexpr int64_t kResized2 = kCreated + 7200;
constexpr int64_t kDeleted = kCreated + 10800;

// Uses the plain seconds form of a time, so the tests can step one second to either side of a
// boundary.
std::string at(int64_t t) { return "as_of=" + std::to_string(t); }

// Keeps the order of the answer, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> names(const json::array& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.emplace_back(item.at("Name").as_string());
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own migrated, empty
// database and Iids never carry over.
class ReadRoutesTest : public ReadFixture {};

// One VM is read at moments around each of its events. A moment includes what happens in that very
// second: the VM is listed at kCreated but not one second earlier, and at kDeleted it has already
// left the "present" state.
TEST_F(ReadRoutesTest, AsOfFollowsCreationUpdatesAndDeletion) {
  const int64_t iid = Add(Vm{.name = "web",
                             .pool = "rp1",
                             .created = kCreated,
                             .deleted = kDeleted,
                             .vcpus = 2,
                             .ram = 4096,
                             .disk = 40});
  // This update has no disk and no pool, so from kResized1 on the answer mixes its vcpus and ram
  // with the created disk of 40 and pool "rp1".
  Add(Update{.iid = iid, .time = kResized1, .vcpus = 4, .ram = 8192});
  Add(Update{.iid = iid, .time = kResized2, .vcpus = 8, .disk = 80.5, .pool = "rp2"});
  // The same moment again: the later row wins, and a NULL leaves the value as it was.
  Add(Update{.iid = iid, .time = kResized2, .vcpus = 6});
  Add(Update{.iid = iid, .time = kResized2});

  // The fields after `listed` matter only for cases that expect a row. Before its creation the VM
  // is missing even from state "all", and before its deletion it is missing from state "deleted".
  const struct {
    int64_t as_of = 0;
    const char* state = "";
    bool listed = false;
    int64_t vcpus = 0, ram = 0;
    double disk = 0;
    const char* pool = "";
    const char* last_change = "";
    bool deleted = false;
  } cases[] = {
      {kCreated - 1, "present", false},
      {kCreated - 1, "all", false},
      {kCreated, "present", true, 2, 4096, 40, "rp1", "2026-03-01T12:00:00Z", false},
      {kResized1 - 1, "present", true, 2, 4096, 40, "rp1", "2026-03-01T12:00:00Z", false},
      {kResized1, "present", true, 4, 8192, 40, "rp1", "2026-03-01T13:00:00Z", false},
      {kResized2, "present", true, 6, 8192, 80.5, "rp2", "2026-03-01T14:00:00Z", false},
      {kDeleted - 1, "present", true, 6, 8192, 80.5, "rp2", "2026-03-01T14:00:00Z", false},
      {kDeleted, "present", false},
      {kDeleted, "deleted", true, 6, 8192, 80.5, "rp2", "2026-03-01T15:00:00Z", true},
      {kDeleted + 99, "all", true, 6, 8192, 80.5, "rp2", "2026-03-01T15:00:00Z", true},
      {kResized1, "deleted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.as_of) + " " + c.state);
    json::object o = GetJson(&Handler::InventoryList, at(c.as_of) + "&state=" + c.state);
    // The answer gives the moment back in RFC 3339 although the request sent plain seconds.
    EXPECT_EQ(o["as_of"], json::value(inventory::FormatRfc3339(c.as_of)));
    const json::array& items = o["items"].as_array();
    ASSERT_EQ(items.size(), c.listed ? 1u : 0u);
    EXPECT_EQ(o["total"].as_int64(), c.listed ? 1 : 0);
    if (!c.listed) continue;
    const json::object& item = items[0].as_object();
    EXPECT_EQ(item.at("Vcpus").as_int64(), c.vcpus);
    EXPECT_EQ(item.at("RamMiB").as_int64(), c.ram);
    EXPECT_EQ(item.at("DiskGiB").to_number<double>(), c.disk);
    EXPECT_EQ(item.at("ResourcePoolAsOf"), json::value(c.pool));
    // LastChange is the latest of creation, updates and deletion that the moment has reached: 99
    // seconds after the deletion it still reads 15:00.
    EXPECT_EQ(item.at("LastChange"), json::value(c.last_change));
    // The stored columns stay as stored, whatever the moment.
    EXPECT_EQ(item.at("InitialVcpus").as_int64(), 2);
    EXPECT_EQ(item.at("ResourcePool"), json::value("rp1"));
    // The raw DeletionTime shows even at moments before it, while the "Deleted" text below stays
    // null until the moment reaches the deletion. A reader must use the latter to tell whether the
    // VM was gone at as_of.
    EXPECT_EQ(item.at("DeletionTime").as_int64(), kDeleted);
    EXPECT_EQ(item.at("CreationTime").as_int64(), kCreated);
    EXPECT_EQ(item.at("Created"), json::value("2026-03-01T12:00:00Z"));
    EXPECT_EQ(item.at("Deleted"),
              c.deleted ? json::value("2026-03-01T15:00:00Z") : json::value(nullptr));
  }
}

// A VM with no known creation time must show up at any moment, so the query asks for the start of
// year 1, the earliest date the time parser's tests accept.
TEST_F(ReadRoutesTest, NullCreationCountsFromTheBeginningAndNullsStayNull) {
  Add(Vm{.name = "old",
         .folder = std::nullopt,
         .created = std::nullopt,
         .vcpus = std::nullopt,
         .disk = std::nullopt});
  json::object o = GetJson(&Handler::InventoryList, "as_of=0001-01-01T00:00:00Z");
  ASSERT_EQ(o["items"].as_array().size(), 1u);
  const json::object& item = o["items"].as_array()[0].as_object();
  for (const char* field : {"CreationTime", "Created", "Folder", "InitialVcpus", "Vcpus", "DiskGiB",
                            "EventKey", "VmType", "SrmPlaceholder", "Deleted"}) {
    // at() throws for a missing key, so this also proves that the fields are present in the answer
    // with a null value and not left out.
    EXPECT_TRUE(item.at(field).is_null()) << field;
  }
  // With neither a creation time nor an update there is no moment to report, so this is null too
  // and not zero.
  EXPECT_TRUE(item.at("LastChange").is_null());
}

TEST_F(ReadRoutesTest, FiltersSelectTheirRows) {
  Add(Vm{.name = "web-01",
         .vcenter = "vcA",
         .datacenter = "dc1",
         .cluster = "c1",
         .folder = "/dc1/vm/prod",
         .pool = "rp1"});
  Add(Vm{.name = "Web_02",
         .vcenter = "vcA",
         .datacenter = "dc1",
         .cluster = "c2",
         .folder = "/dc1/vm/prod/web",
         .pool = "rp2",
         .power = 0});
  // The percent sign in this name, like the underscore in "Web_02", is a wildcard in SQL LIKE, so
  // the q cases can show that both are matched literally.
  Add(Vm{.name = "db 100%",
         .vcenter = "vcB",
         .datacenter = "dc2",
         .cluster = "c1",
         .folder = "/dc1/vm/production",
         .pool = "rp1",
         .is_template = 1});
  // The missing cluster keeps this row out of any cluster filter, and its pool changes only
  // through the update below.
  const int64_t moved = Add(Vm{.name = "batch",
                               .vcenter = "vcB",
                               .datacenter = "dc2",
                               .cluster = std::nullopt,
                               .folder = "/dc2/vm/prod",
                               .pool = "rp1"});
  Add(Update{.iid = moved, .time = 2000, .pool = "rp2"});
  // Deleted before the default moment of 3000, so only the "deleted" and "all" states can return
  // it.
  Add(Vm{.name = "gone", .created = 500, .deleted = 1500});

  // A folder with a leading slash selects that folder and what lies under it; without the slash it
  // matches whole path segments anywhere, so "prod" finds "/dc1/vm/prod/web" but not
  // "/dc1/vm/production", and "rod" finds nothing. The q text matches inside the name without
  // regard to case: "b_" finds "Web_02" but not "web-01".
  const struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"batch", "db 100%", "web-01", "Web_02"}},
      {"vcenter=vcA", {"web-01", "Web_02"}},
      {"datacenter=dc2", {"batch", "db 100%"}},
      {"cluster=c1", {"db 100%", "web-01"}},
      {"folder=/dc1/vm/prod", {"web-01", "Web_02"}},
      {"folder=/dc1/vm/prod/", {"web-01", "Web_02"}},
      {"folder=/dc1/vm/prod/web", {"Web_02"}},
      {"folder=prod", {"batch", "web-01", "Web_02"}},
      {"folder=vm/prod", {"batch", "web-01", "Web_02"}},
      {"folder=production", {"db 100%"}},
      {"folder=/dc1/vm/pro", {}},
      {"folder=rod", {}},
      {"q=WEB", {"web-01", "Web_02"}},
      {"q=b_", {"Web_02"}},
      {"q=%25", {"db 100%"}},
      {"q=b%201", {"db 100%"}},
      {"power=off", {"Web_02"}},
      {"power=on&template=false", {"batch", "web-01"}},
      {"template=true", {"db 100%"}},
      {"state=deleted", {"gone"}},
      {"state=all&vcenter=vc1", {"gone"}},
      // The resource pool as of the moment: "batch" moved at 2000.
      {"resource_pool=rp2", {"batch", "Web_02"}},
      {"resource_pool=rp2&as_of=1999", {"Web_02"}},
      {"resource_pool=rp1&cluster=c1&power=on", {"db 100%", "web-01"}},
  };
  for (const auto& c : cases) {
    std::string q = c.query;
    // Cases that set no moment get 3000, which lies after the pool move at 2000 and the deletion
    // at 1500. The ampersand is left out when the query is still empty.
    if (q.find("as_of") == std::string::npos) q += std::string(q.empty() ? "" : "&") + "as_of=3000";
    // Names in byte order, as the list sorts them: capitals first.
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(AllItems(q)), want) << c.query;
    json::object o = GetJson(&Handler::InventoryList, q);
    // The total is asked for separately because it counts the whole selection, not the rows of a
    // page.
    EXPECT_EQ(o["total"].as_int64(), static_cast<int64_t>(c.want.size())) << c.query;
  }
}

TEST_F(ReadRoutesTest, PagesGiveEveryRowOnceInOrder) {
  // Repeated values and NULLs, so that ties and the NULL end of the order are crossed by pages.
  for (int i = 0; i < 23; ++i) {
    // The moduli differ so that ties fall in different places per field: 23 rows share 7 names, 5
    // creation times and 3 folders plus NULL. The disk is 40 for all of them, so sorting by
    // DiskGiB rests on the Iid alone.
    const int64_t iid =
        Add(Vm{.name = "vm" + std::to_string(i % 7),
               .folder = i % 4 == 0 ? std::nullopt
                                    : std::optional<std::string>("/f" + std::to_string(i % 3)),
               .created = 1000 + i % 5,
               .vcpus = i % 3 == 0 ? std::nullopt : std::optional<int64_t>(i % 4)});
    // Updates on the even rows make Vcpus differ from the stored value, so a sort on the stored
    // column would be noticed. Row 0 goes from NULL to 0, while row 3 stays NULL.
    if (i % 2 == 0) Add(Update{.iid = iid, .time = 1500, .vcpus = i % 5});
  }
  for (const char* sort : {"Name", "-Name", "Folder", "-Folder", "Vcpus", "-Vcpus", "CreationTime",
                           "-LastChange", "Iid", "-DiskGiB"}) {
    SCOPED_TRACE(sort);
    const std::string base = std::string("as_of=2000&sort=") + sort;
    // One page large enough for all rows serves as the reference for the paged runs.
    const json::array whole = AllItems(base);
    ASSERT_EQ(whole.size(), 23u);
    // A limit of 1 puts a page border between any two rows, 4 ends with a short page of 3, and 22
    // leaves a single row for the last page.
    for (int limit : {1, 4, 22}) {
      const json::array paged = AllItems(base, limit);
      ASSERT_EQ(paged.size(), whole.size()) << limit;
      std::set<int64_t> seen;
      for (std::size_t i = 0; i < paged.size(); ++i) {
        // Position by position equality catches a changed order, and the set of Iids catches a row
        // given twice or lost at a page border.
        EXPECT_EQ(paged[i].at("Iid"), whole[i].at("Iid")) << limit << " at " << i;
        seen.insert(paged[i].at("Iid").as_int64());
      }
      EXPECT_EQ(seen.size(), 23u);
    }
    // The order itself: by the field (NULLs first ascending, last descending), ties by Iid.
    const std::string field = sort[0] == '-' ? sort + 1 : sort;
    const bool desc = sort[0] == '-';
    for (std::size_t i = 1; i < whole.size(); ++i) {
      const json::value& a = whole[i - 1].at(field);
      const json::value& b = whole[i].at(field);
      const int64_t ia = whole[i - 1].at("Iid").as_int64(), ib = whole[i].at("Iid").as_int64();
      // NULL is less than any value and not less than another NULL. Numbers are compared as
      // doubles because a JSON number may arrive as an integer or as a floating-point value.
      auto less = [](const json::value& x, const json::value& y) {
        if (x.is_null() || y.is_null()) return x.is_null() && !y.is_null();
        if (x.is_string()) return x.as_string() < y.as_string();
        return x.to_number<double>() < y.to_number<double>();
      };
      // Two NULLs are equal here as well and count as a tie. A descending sort turns the Iid order
      // round too, so it is the exact reverse of the ascending one.
      if (a == b) {
        EXPECT_TRUE(desc ? ia > ib : ia < ib) << i;
      } else {
        EXPECT_TRUE(desc ? less(b, a) : less(a, b)) << i;
      }
    }
  }
}

TEST_F(ReadRoutesTest, CursorPinsTheMomentAndTheQuery) {
  for (int i = 0; i < 3; ++i) Add(Vm{.name = "vm" + std::to_string(i), .created = 1000});
  // The list sorts by name by default, so this page holds "vm0" and the cursor stands right after
  // it.
  json::object first = GetJson(&Handler::InventoryList, "as_of=2000&limit=1&cluster=c1");
  const std::string cursor(first["next_cursor"].as_string());
  // A VM created after the pinned moment stays out of the later pages.
  Add(Vm{.name = "vm00", .created = 2500});
  // The request leaves out as_of and takes the moment from the cursor. "vm00" sorts between "vm0"
  // and "vm1", so it would come first on this page if the moment were not kept. The limit may
  // change between pages.
  json::object next = GetJson(&Handler::InventoryList, "limit=5&cluster=c1&cursor=" + cursor);
  EXPECT_EQ(names(next["items"].as_array()), (std::vector<std::string>{"vm1", "vm2"}));
  // The pinned moment of 2000 seconds is 33 minutes and 20 seconds after the epoch.
  EXPECT_EQ(next["as_of"], json::value("1970-01-01T00:33:20Z"));
  // Counts the whole list, including the row already given on the first page.
  EXPECT_EQ(next["total"].as_int64(), 3);

  // A cursor is bound to its filters, its sort and its moment, and a damaged one must be refused
  // rather than read as some other position. Dropping the cluster filter counts as a change just
  // as replacing it does.
  const struct {
    std::string query;
    const char* want;
  } refused[] = {
      {"cluster=c2&cursor=" + cursor, "parameter \"cursor\": made for other filters"},
      {"cursor=" + cursor, "parameter \"cursor\": made for other filters"},
      {"cluster=c1&sort=-Name&cursor=" + cursor, "parameter \"cursor\": made for other filters"},
      {"cluster=c1&as_of=2001&cursor=" + cursor, "parameter \"as_of\": differs from the cursor"},
      {"cluster=c1&cursor=abc", "parameter \"cursor\": not a cursor"},
      {"cluster=c1&cursor=" + cursor + "x", "parameter \"cursor\": not a cursor"},
      {"cluster=c1&cursor=" + cursor.substr(0, cursor.size() - 2),
       "parameter \"cursor\": not a cursor"},
  };
  for (const auto& c : refused) {
    const Answer a = Get(&Handler::InventoryList, c.query);
    EXPECT_EQ(a.status, 400u) << c.query;
    EXPECT_EQ(json::parse(a.body).at("error").as_string().find(c.want), 0u) << a.body;
  }
  // Repeating the cursor's own moment is allowed; only a different as_of is an error.
  EXPECT_EQ(Get(&Handler::InventoryList, "cluster=c1&as_of=2000&cursor=" + cursor).status, 200u);
}

TEST_F(ReadRoutesTest, BadParametersAreRefusedNamingThem) {
  const struct {
    // A pointer to a handler method, so that one table can cover several routes. "limit" is known
    // to the list but unknown to the summary, and "as_of" is unknown to the events route.
    Route route;
    const char* query;
    const char* want;
  } cases[] = {
      {&Handler::InventoryList, "as_of=tomorrow", "{\"error\":\"parameter \\\"as_of\\\": want"},
      {&Handler::InventoryList, "limit=0", "parameter \\\"limit\\\": want a whole number"},
      {&Handler::InventoryList, "limit=10001", "parameter \\\"limit\\\""},
      {&Handler::InventoryList, "sort=Nope", "parameter \\\"sort\\\": want a field name"},
      {&Handler::InventoryList, "sort=--Name", "parameter \\\"sort\\\""},
      {&Handler::InventoryList, "power=1", "parameter \\\"power\\\": want on or off"},
      {&Handler::InventoryList, "template=yes", "parameter \\\"template\\\""},
      {&Handler::InventoryList, "state=old", "parameter \\\"state\\\""},
      {&Handler::InventoryList, "format=pdf", "parameter \\\"format\\\": want json, csv or xlsx"},
      {&Handler::InventoryList, "format=csv&limit=5", "parameter \\\"limit\\\": an export"},
      {&Handler::InventoryList, "cluster=", "parameter \\\"cluster\\\": must not be empty"},
      {&Handler::InventoryList, "colour=red", "unknown parameter \\\"colour\\\""},
      {&Handler::InventoryList, "q=a&q=b", "parameter \\\"q\\\": given more than once"},
      {&Handler::InventoryList, "q=%2", "malformed percent escape"},
      {&Handler::Summary, "group_by=owner", "parameter \\\"group_by\\\": want vcenter"},
      {&Handler::Summary, "limit=5", "unknown parameter \\\"limit\\\""},
      {&Handler::EventsList, "processed=maybe", "parameter \\\"processed\\\""},
      {&Handler::EventsList, "as_of=0", "unknown parameter \\\"as_of\\\""},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.route, c.query);
    EXPECT_EQ(a.status, 400u) << c.query;
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8") << c.query;
    // Searches the raw body, where the quotes of a message are escaped. That is why the expected
    // texts carry a backslash before each quote.
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.query << ": " << a.body;
    EXPECT_NO_THROW((void)json::parse(a.body)) << a.body;
  }
}

// Builds a varied inventory, adds up the list's rows per group by hand and expects the summary to
// give the same numbers, so the two routes cannot drift apart in how they apply updates, changes
// and deletions.
TEST_F(ReadRoutesTest, SummaryTotalsAreTheSumsOfTheList) {
  for (int i = 0; i < 40; ++i) {
    // Every ninth VM is deleted at 1800, so the list has 40 rows at 1600 and 35 at 3000.
    const int64_t iid =
        Add(Vm{.name = "vm" + std::to_string(i),
               .cluster = i % 5 == 0 ? std::nullopt
                                     : std::optional<std::string>("c" + std::to_string(i % 3)),
               .pool = "rp" + std::to_string(i % 4),
               .created = 1000 + i,
               .deleted = i % 9 == 0 ? std::optional<int64_t>(1800) : std::nullopt,
               .vcpus = 1 + i % 4,
               .ram = 1024 * (1 + i % 3),
               .disk = 10.25 * i,
               .power = i % 3 == 0 ? std::optional<int64_t>(0) : std::optional<int64_t>(1)});
    if (i % 2 == 0) Add(Update{.iid = iid, .time = 1500, .vcpus = 16, .pool = "rp9"});
    // Takes effect only for the moment 3000, so ram and disk sums differ between the two moments.
    if (i % 3 == 0) Add(Update{.iid = iid, .time = 2500, .ram = 65536, .disk = 1.5});
    // Lifecycle changes, some before 1600 and all before 3000, so that the groups move.
    if (i % 4 == 1) Add(Change{.iid = iid, .field = "cluster", .time = 2000, .new_value = "c9"});
    // VM 2 is created powered on, is off from 1200 and suspended from 2200. Neither state counts
    // as on, so it is in the "off" group at both moments.
    if (i % 5 == 2) {
      Add(Change{.iid = iid, .field = "power", .time = 1200, .new_value = "poweredOff"});
      Add(Change{.iid = iid, .field = "power", .time = 2200, .new_value = "suspended"});
    }
    if (i % 6 == 3) Add(Change{.iid = iid, .field = "folder", .time = 1100, .new_value = "/m"});
    if (i % 7 == 4) Add(Change{.iid = iid, .field = "datacenter", .time = 2100, .new_value = "d2"});
    // The later of an update's pool and a change's wins: rp9 of the update at 1500 over this
    // change before it, this change over the created pool where no update moved it.
    if (i % 4 == 2)
      Add(Change{.iid = iid, .field = "resource_pool", .time = 1450, .new_value = "rp7"});
    // These rows are odd and so had no pool update: VM 5 goes from "rp1" to "rp7" at 1550. VM 2,
    // by contrast, goes to "rp7" at 1450 and ends at "rp9" from its update at 1500.
    if (i % 8 == 5)
      Add(Change{.iid = iid, .field = "resource_pool", .time = 1550, .new_value = "rp7"});
  }
  // Maps each group_by value to the list field that must give the same groups. All but the vcenter
  // use the value as of the moment, not the stored column.
  const std::map<std::string, std::string> by_field = {
      {"cluster", "ClusterAsOf"},  {"resource_pool", "ResourcePoolAsOf"},
      {"vcenter", "Vcenter"},      {"folder", "FolderAsOf"},
      {"power", "PowerStateAsOf"}, {"datacenter", "DatacenterAsOf"}};
  for (const char* when : {"as_of=1600", "as_of=3000", "as_of=3000&power=on"}) {
    for (const auto& [group_by, field] : by_field) {
      SCOPED_TRACE(std::string(when) + " by " + group_by);
      struct Sums {
        int64_t vms = 0, on = 0, vcpus = 0;
        double ram_gib = 0, disk = 0;
      };
      std::map<std::string, Sums> want;
      for (const auto& v : AllItems(when)) {
        const json::value& g = v.at(field);
        const bool on = v.at("PowerStateAsOf") == "poweredOn";
        // The list says "poweredOn" where the summary names its group "on", so the power values
        // are translated; any other known state falls under "off". Rows without a value share one
        // group, keyed "(null)" here.
        std::string key = g.is_null()                 ? "(null)"
                          : field == "PowerStateAsOf" ? (on ? "on" : "off")
                                                      : std::string(g.as_string());
        Sums& s = want[key];
        ++s.vms;
        s.on += on;
        s.vcpus += v.at("Vcpus").as_int64();
        // The summary reports ram in GiB and the list in MiB, so 2048 MiB must add 2.
        s.ram_gib += static_cast<double>(v.at("RamMiB").as_int64()) / 1024.0;
        s.disk += v.at("DiskGiB").to_number<double>();
      }
      json::object o = GetJson(&Handler::Summary, std::string(when) + "&group_by=" + group_by);
      EXPECT_EQ(o["group_by"], json::value(group_by));
      std::map<std::string, Sums> got;
      for (const auto& g : o["groups"].as_array()) {
        const json::value& name = g.at("Group");
        Sums& s = got[name.is_null() ? "(null)" : std::string(name.as_string())];
        s = {g.at("Vms").as_int64(), g.at("PoweredOn").as_int64(), g.at("Vcpus").as_int64(),
             g.at("RamGiB").to_number<double>(), g.at("DiskGiB").to_number<double>()};
      }
      // Equal sizes, together with a match for each wanted key, prove that the group sets are the
      // same. A key missing from the answer would give an empty Sums below and fail on its count.
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [key, w] : want) {
        const Sums& s = got[key];
        EXPECT_EQ(s.vms, w.vms) << key;
        EXPECT_EQ(s.on, w.on) << key;
        EXPECT_EQ(s.vcpus, w.vcpus) << key;
        EXPECT_DOUBLE_EQ(s.ram_gib, w.ram_gib) << key;
        // Fractional sums may round differently depending on the order of addition, hence the
        // small tolerance.
        EXPECT_NEAR(s.disk, w.disk, 1e-9) << key;
      }
    }
  }
  // Without group_by: by cluster.
  EXPECT_EQ(GetJson(&Handler::Summary, "")["group_by"], json::value("cluster"));
}

TEST_F(ReadRoutesTest, EventsWaitingOldestFirstAndDoneNewestFirst) {
  // A higher number means an older event, 100 seconds per step, except event 2, which has no time.
  // Odd events are processed, which leaves three waiting and two done.
  for (int i = 0; i < 5; ++i) {
    raw_->Exec(
        "INSERT INTO \"Events\" (\"CloudId\", \"Source\", \"EventTime\", \"ChainId\", "
        "\"VmName\", \"Processed\") VALUES ('id" +
        std::to_string(i) + "', 'vc', " +
        (i == 2 ? std::string("NULL") : std::to_string(kCreated - 100 * i)) + ", 'ch', 'vm', " +
        std::to_string(i % 2) + ")");
  }
  // Follows the cursor to the last page and collects the ids in order. The total must be the same
  // on each page, however far the cursor has moved, and ten pages at most keep a cursor that never
  // ends from hanging the test.
  auto cloudIds = [&](const std::string& query) {
    std::vector<std::string> ids;
    std::string cursor;
    for (int page = 0; page < 10; ++page) {
      json::object o =
          GetJson(&Handler::EventsList, query + (cursor.empty() ? "" : "&cursor=" + cursor));
      EXPECT_EQ(o["total"].as_int64(), query.find("processed=true") != std::string::npos ? 2 : 3);
      for (const auto& e : o["items"].as_array()) ids.emplace_back(e.at("CloudId").as_string());
      if (o["next_cursor"].is_null()) break;
      cursor = std::string(o["next_cursor"].as_string());
    }
    return ids;
  };
  // Pending: 0, 2 (no time), 4; oldest first with the unknown time first.
  EXPECT_EQ(cloudIds("limit=1"), (std::vector<std::string>{"id2", "id4", "id0"}));
  // Gives the same list as the call without "processed", which shows that waiting events are the
  // default, and that the page size does not change the order.
  EXPECT_EQ(cloudIds("processed=false&limit=2"), (std::vector<std::string>{"id2", "id4", "id0"}));
  // Event 1 is 200 seconds newer than event 3, so it comes first.
  EXPECT_EQ(cloudIds("processed=true&limit=1"), (std::vector<std::string>{"id1", "id3"}));

  json::object o = GetJson(&Handler::EventsList, "processed=false");
  // Index 1, because event 2 with its unknown time stands first; this is event 4, at kCreated -
  // 400.
  const json::object& oldest = o["items"].as_array()[1].as_object();
  EXPECT_EQ(oldest.at("Time"), json::value(inventory::FormatRfc3339(kCreated - 400)));
  EXPECT_EQ(oldest.at("EventTime").as_int64(), kCreated - 400);
  // The handler worked out the age before the clock is read here, so its value may be a little
  // smaller; five seconds are allowed for that.
  EXPECT_GE(oldest.at("AgeSeconds").as_int64(), handler::unixNow() - (kCreated - 400) - 5);
  EXPECT_TRUE(oldest.at("Received").is_null());
  EXPECT_EQ(oldest.at("Processed").as_int64(), 0);
  EXPECT_TRUE(o["items"].as_array()[0].at("Time").is_null());

  // The two lists run in opposite directions, so a position in one means nothing in the other and
  // its cursor must be refused.
  const std::string pending_cursor(
      GetJson(&Handler::EventsList, "limit=1")["next_cursor"].as_string());
  EXPECT_EQ(Get(&Handler::EventsList, "processed=true&cursor=" + pending_cursor).status, 400u);
}

}  // namespace
}  // namespace pelorn::testing
