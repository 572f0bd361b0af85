// GET /api/inventory/{Iid} through the handler on a real database file: the item as the list
// shows it, the timeline replayed from the rows with the ledger's users, the other rows of the
// same VM, and the 404 and 400 answers.
#include <string>

#include "inventory/read_fixture.h"

namespace pelorn::testing {
namespace {

namespace json = boost::json;
using handler::Handler;

constexpr int64_t kCreated = 1772366400;  // 2026-03-01T12:00:00Z

// Rows are added through the fixture, ledger entries are written straight into the table, and the
// answers come from the handler itself.
class ItemRouteTest : public ReadFixture {
 protected:
  // The id is put into the path as it stands, so that malformed ones, even an empty one or one
  // with a slash, reach the handler unchanged.
  Answer item(const std::string& id, const std::string& query = "") {
    return Get(&Handler::InventoryItem, query, "", "/api/inventory/" + id);
  }

  // Each entry gets the same RecordedTime of 1, so the times in a timeline cannot come from the
  // ledger. A uid of 0 means that the entry belongs to no update and is stored as NULL, as for
  // create, delete and import.
  void ledger(const std::string& kind, const std::string& user, int64_t iid, int64_t uid = 0) {
    raw_->Exec(
        "INSERT INTO \"Ledger\" (\"RecordedTime\", \"Kind\", \"UserName\", \"InventoryId\", "
        "\"UpdateId\") VALUES (1, '" +
        kind + "', '" + user + "', " + std::to_string(iid) + ", " +
        (uid ? std::to_string(uid) : "NULL") + ")");
  }
  // Gives the row of the update just added, as long as it is called before the next one is; it
  // relies on Uids growing with each insert.
  int64_t lastUpdate() { return raw_->Int("SELECT max(\"Uid\") FROM \"Updates\""); }
};

// One VM with a life of three hours and three updates, then a second row for the same VM id. Each
// ledger entry has a different user, so a user attached to the wrong timeline entry shows up.
TEST_F(ItemRouteTest, TimelineReplaysTheRowsWithTheirUsers) {
  const int64_t iid = Add(Vm{.name = "web01",
                             .created = kCreated,
                             .deleted = kCreated + 3 * 3600,
                             .vcpus = 2,
                             .ram = 4096,
                             .disk = 40,
                             .vm_id = "vm-42"});
  // The backslash must come through the JSON escaping as a single character.
  ledger("create", "VSPHERE.LOCAL\\alice", iid);
  Add(Update{.iid = iid, .time = kCreated + 3600, .vcpus = 4});
  // The update's Uid ties bob to this one change; without it, the two "modify" entries of this row
  // could not be told apart.
  ledger("modify", "bob", iid, lastUpdate());
  Add(Update{.iid = iid, .time = kCreated + 7200, .ram = 8192, .pool = "rp2"});
  ledger("modify", "carol", iid, lastUpdate());
  // No ledger entry, as for rows from before it; the vCPUs it repeats are no change.
  Add(Update{.iid = iid, .time = kCreated + 9000, .vcpus = 4, .disk = 80.5});
  ledger("delete", "dave", iid);
  // Another row's entries name other users.
  const int64_t other = Add(Vm{.name = "web01", .created = kCreated + 4 * 3600, .vm_id = "vm-42"});
  // An import entry, like a create entry, names the user of a row's "created" event, which the end
  // of this test checks.
  ledger("import", "erin", other);

  const Answer a = item(std::to_string(iid));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  const json::value answer = json::parse(a.body);
  // "From" is the value that held just before each entry, so the disk goes from 40 to 80.5
  // although two updates in between left it alone. The comparison covers the order of entries and
  // the kind of number: 40 written as 40.0 would parse as a double and fail.
  EXPECT_EQ(answer.at("Timeline"), json::parse(R"([
    {"Time": "2026-03-01T12:00:00Z", "Unix": 1772366400, "Kind": "created",
     "Changes": [{"Field": "Vcpus", "From": null, "To": 2},
                 {"Field": "RamMiB", "From": null, "To": 4096},
                 {"Field": "DiskGiB", "From": null, "To": 40},
                 {"Field": "ResourcePool", "From": null, "To": "rp1"}],
     "User": "VSPHERE.LOCAL\\alice", "EventType": null},
    {"Time": "2026-03-01T13:00:00Z", "Unix": 1772370000, "Kind": "updated",
     "Changes": [{"Field": "Vcpus", "From": 2, "To": 4}], "User": "bob", "EventType": null},
    {"Time": "2026-03-01T14:00:00Z", "Unix": 1772373600, "Kind": "updated",
     "Changes": [{"Field": "RamMiB", "From": 4096, "To": 8192},
                 {"Field": "ResourcePool", "From": "rp1", "To": "rp2"}],
     "User": "carol", "EventType": null},
    {"Time": "2026-03-01T14:30:00Z", "Unix": 1772375400, "Kind": "updated",
     "Changes": [{"Field": "DiskGiB", "From": 40, "To": 80.5}], "User": null, "EventType": null},
    {"Time": "2026-03-01T15:00:00Z", "Unix": 1772377200, "Kind": "deleted", "Changes": [],
     "User": "dave", "EventType": null}
  ])"));

  // The item and the related one are the list's items of those rows, as of now.
  json::object listed;
  // Keyed by Iid as text, since JSON object keys are strings. state=all is needed because the
  // first row is deleted.
  for (const auto& i : AllItems("state=all")) listed[std::to_string(i.at("Iid").as_int64())] = i;
  EXPECT_EQ(answer.at("Item"), listed.at(std::to_string(iid)));
  // The comparison with the list would pass if both were wrong in the same way, so two values are
  // also pinned: 4 vCPUs rather than the 2 at creation, and the pool from the second update.
  EXPECT_EQ(answer.at("Item").at("Vcpus"), 4);
  EXPECT_EQ(answer.at("Item").at("ResourcePoolAsOf"), "rp2");
  EXPECT_EQ(answer.at("Related"), json::array({listed.at(std::to_string(other))}));

  // The newer row sees the older one; its own timeline has its import's user and no deletion.
  const json::value back = json::parse(item(std::to_string(other)).body);
  // The relation holds both ways, and a deleted row still counts as related.
  EXPECT_EQ(back.at("Related"), json::array({listed.at(std::to_string(iid))}));
  ASSERT_EQ(back.at("Timeline").as_array().size(), 1u);
  EXPECT_EQ(back.at("Timeline").at(0).at("User"), "erin");
}

// Three rows share vm-7 on the default vCenter; the others differ in one of the two keys or have
// no VM id at all. The related rows are added in the order in which the lists below expect them.
TEST_F(ItemRouteTest, RelatedRowsShareVcenterAndVmId) {
  const int64_t first = Add(Vm{.name = "a", .vm_id = "vm-7"});
  const int64_t second = Add(Vm{.name = "a2", .created = 2000, .vm_id = "vm-7"});
  Add(Vm{.name = "elsewhere", .vcenter = "vc2", .vm_id = "vm-7"});  // another vCenter's vm-7
  Add(Vm{.name = "b", .vm_id = "vm-8"});
  // Deleted, yet it must be listed for the others and must list them itself.
  const int64_t third = Add(Vm{.name = "a3", .created = 3000, .deleted = 4000, .vm_id = "vm-7"});
  // A row without a VM id is no VM's other row, not even another such row's.
  const int64_t lone = Add(Vm{.name = "c"});
  Add(Vm{.name = "d"});
  // Both rows get NULL, so that a comparison treating two NULLs as equal would make them related
  // and fail the last check.
  raw_->Exec("UPDATE \"Inventory\" SET \"VmId\" = NULL WHERE \"Name\" IN ('c', 'd')");

  // Keeps the answer's order, so the checks below cover the order as well as the set. An error
  // answer has no "Related", and at() then throws.
  auto related = [&](int64_t id) {
    std::vector<int64_t> out;
    const json::value v = json::parse(item(std::to_string(id)).body);
    for (const auto& r : v.at("Related").as_array()) out.push_back(r.at("Iid").as_int64());
    return out;
  };
  EXPECT_EQ(related(first), (std::vector<int64_t>{second, third}));
  EXPECT_EQ(related(third), (std::vector<int64_t>{first, second}));
  EXPECT_EQ(related(lone), std::vector<int64_t>{});
}

// A well-formed id without a row gives 404; an id that is not a whole number above 0, or a
// parameter the route does not know, gives 400.
TEST_F(ItemRouteTest, UnknownRowIs404AndBadIdOrParameter400) {
  const int64_t iid = Add(Vm{.name = "x"});
  // The id of twenty digits is above the largest 64-bit integer, 9223372036854775807, and must be
  // refused rather than wrapped or cut short. The last case uses an existing row, so that the
  // parameter is its only fault.
  const struct {
    std::string id;
    std::string query;
    unsigned status;
    std::string error;
  } cases[] = {
      {"999", "", 404, "no inventory row with Iid 999"},
      {"abc", "", 400, "parameter \"Iid\": want a row id (a whole number above 0), got \"abc\""},
      {"", "", 400, "parameter \"Iid\": want a row id (a whole number above 0), got \"\""},
      {"0", "", 400, "parameter \"Iid\": want a row id (a whole number above 0), got \"0\""},
      {"-1", "", 400, "parameter \"Iid\": want a row id (a whole number above 0), got \"-1\""},
      {"1.5", "", 400, "parameter \"Iid\": want a row id (a whole number above 0), got \"1.5\""},
      {"1/timeline", "", 400,
       "parameter \"Iid\": want a row id (a whole number above 0), got \"1/timeline\""},
      {"99999999999999999999", "", 400,
       "parameter \"Iid\": want a row id (a whole number above 0), got "
       "\"99999999999999999999\""},
      {std::to_string(iid), "as_of=0", 400, "unknown parameter \"as_of\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Answer a = item(c.id, c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    // The whole body is compared, so an error answer holds the "error" text and nothing else.
    EXPECT_EQ(json::parse(a.body), json::value({{"error", c.error}}));
  }
  // The same row without the parameter is found, which shows that the last 400 came from the
  // parameter and not from the id.
  EXPECT_EQ(item(std::to_string(iid)).status, 200u);
}

}  // namespace
}  // namespace pelorn::testing
