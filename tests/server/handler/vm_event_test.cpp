/*
 * Drives the event handlers in process against a SQLite file and reads the tables back through a
 * second connection. A fixture seeds inventory rows, hands a built request straight to a Handler
 * method and compares the answer, the change entries and the tables that must stay as they were.
 * Requests sent twice show how a repeat is recognised, and requests sent to two routes show what
 * the routes share. Plain tests beside it check how event kinds are named, which events may wait
 * on a vCenter, and the README's list.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "db/database.h"
#include "db/local.h"
#include "monitor/monitor.h"
#include "server/handler/event_kinds.h"
#include "server/handler/handler.h"
#include "support/log_capture.h"
#include "support/raw_db.h"
#include "support/test_support.h"

namespace pelorn::handler {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  unsigned status = 0;
  std::string body;
};

std::string sample(std::string_view file) {
  return testing::ReadFile(testing::SourceDir() / "tests/data/samples" / file);
}

// A structured CloudEvent of the generated kinds, for VM vm-7 of vCenter "https://vc1/sdk".
std::string generated(std::string_view id, std::string_view type, std::string_view created,
                      std::string_view extra_data) {
  // The pieces are joined without JSON escaping, and extra_data must be empty or begin with a
  // comma, because it follows the last member of data. Host, ComputeResource and Datacenter (esx2,
  // C2, DC1) are the place after the event; tests add the place before it through extra_data.
  // CreatedTime is the only time in the event, as there is no time attribute.
  return std::string(R"({"id":")") + std::string(id) +
         R"(","source":"https://vc1/sdk","specversion":"1.0","type":"com.vmware.vsphere.)" +
         std::string(type) + R"(.v0","data":{"Key":1,"ChainId":1,"CreatedTime":")" +
         std::string(created) + R"(","UserName":"VSPHERE.LOCAL\\ops",)" +
         R"("Datacenter":{"Name":"DC1","Datacenter":{"Type":"Datacenter","Value":"datacenter-2"}},)" +
         R"("ComputeResource":{"Name":"C2","ComputeResource":{"Type":"ClusterComputeResource","Value":"domain-c9"}},)" +
         R"("Host":{"Name":"esx2","Host":{"Type":"HostSystem","Value":"host-2"}},)" +
         R"("Vm":{"Name":"web01","Vm":{"Type":"VirtualMachine","Value":"vm-7"}},)" +
         R"("FullFormattedMessage":"","ChangeTag":"","Template":false)" + std::string(extra_data) +
         "}}";
}
// This content type marks structured mode, where id, source and type stand in the JSON body; in
// binary mode they come as ce- headers and the body is the event data alone.
const Headers kStructured = {{"Content-Type", "application/cloudevents+json"}};
constexpr int64_t k0450 = 1726462200;  // 2024-09-16T04:50:00Z
constexpr int64_t k0500 = 1726462800;  // 2024-09-16T05:00:00Z
constexpr int64_t k0600 = 1726466400;  // 2024-09-16T06:00:00Z

// What every test seeds: the VM's row as the job writes it, before any lifecycle event.
struct Seed {
  std::string vcenter, vm_id, datacenter, name;
  int64_t power_state = 0;
};

// GoogleTest builds a new fixture per test, so each test has its own database, handler, monitor
// and log. The order of the members matters: lines_ comes before the logger that writes to it, and
// database and monitor come before the handler that points at them, so what is pointed at is
// destroyed later.
class EventRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("db.sqlite3");
    auto db = db::New(logger_, path_);
    // A failed ASSERT ends only SetUp; GoogleTest then skips the test body but still runs
    // TearDown, which is why TearDown checks db_.
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_OK(db_->Migrate());
    ASSERT_OK(db_->MigratePelorn());
    handler_.Logger = &logger_;
    handler_.Database = db_.get();
    handler_.Monitor = monitor_.get();
    table_ = std::make_unique<testing::RawDb>(path_);
  }
  void TearDown() override {
    // The second connection goes first, so it no longer holds the file when the database is
    // closed.
    table_.reset();
    if (db_) (void)db_->Close();
  }

  // Lets one test run many cases on one database. The captured log and the monitor's counters are
  // not cleared, so tests compare those with an earlier count.
  void clear() {
    for (const char* t : {"Changes", "Deliveries", "Inventory", "Events", "Updates", "Ledger"}) {
      table_->Exec("DELETE FROM \"" + std::string(t) + "\"");
    }
    // Each case's rows are numbered from 1 again, as the answers show them.
    table_->Exec("DELETE FROM sqlite_sequence");
  }

  // Cluster, pool and folder are the same for every row, so an old value of C1 in an expected
  // change comes from here. The ASSERT leaves only this helper: a failed insert is reported, but
  // the test goes on.
  void seed(const Seed& s) {
    queries::CreateInventoryParams p;
    p.Name = s.name;
    p.Vcenter = s.vcenter;
    p.VmId = {s.vm_id, true};
    p.Datacenter = {s.datacenter, true};
    p.Cluster = {"C1", true};
    p.ResourcePool = {"Pool-A", true};
    p.Folder = {"/DC1/vm/web", true};
    p.PowerState = {s.power_state, true};
    ASSERT_TRUE(db_->Queries().CreateInventory(Context::Background(), p).has_value());
  }

  using Op = void (Handler::*)(http::ResponseWriter&, const http::Request&) const;
  // Runs the handler method directly, without routing or middleware, so the route is chosen by the
  // member pointer alone and the request needs no path.
  Answer call(Op op, const std::string& body, const Headers& headers = {}) {
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    for (const auto& [name, value] : headers) r.msg.insert(name, value);
    r.msg.body() = body;
    http::ResponseWriter w;
    (handler_.*op)(w, r);
    w.Finish();
    return {w.Status(), w.Body()};
  }
  Answer post(const std::string& body, const Headers& headers = {}) {
    return call(&Handler::VmEvent, body, headers);
  }

  // Field, old, new, time, user, event type, CloudEvent id and source, in the order written.
  std::vector<std::string> changes() {
    // Each row comes back as one string with its columns joined by |, the form in which the cases
    // spell their expected entries.
    return table_->Rows(
        R"(SELECT Field, OldValue, NewValue, ChangeTime, UserName, EventType, CloudId, Source
           FROM "Changes" ORDER BY Cid)");
  }
  // The tables these kinds never write, whole.
  std::vector<std::string> others() {
    std::vector<std::string> all;
    for (const char* sql :
         {R"(SELECT * FROM "Inventory" ORDER BY Iid)", R"(SELECT * FROM "Events" ORDER BY Eid)",
          R"(SELECT * FROM "Updates" ORDER BY Uid)", R"(SELECT * FROM "Ledger" ORDER BY Lid)"}) {
      for (auto& row : table_->Rows(sql)) all.push_back(std::move(row));
    }
    return all;
  }

  testing::TempDir dir_;
  std::string path_;
  testing::LogCapture lines_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, lines_.Writer()};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<monitor::Monitor> monitor_ = monitor::Monitor::New();
  Handler handler_;
  std::unique_ptr<testing::RawDb> table_;
};

// A change that comes before the job has written the VM's row is not lost: while the VM's create
// event waits for the job the sender is asked to send it again (503, which forwarders retry),
// and nothing is remembered, so the retry is taken once the row is there.
TEST_F(EventRouteTest, ChangeBeforeTheJobWroteTheRowIsAskedForAgain) {
  // The create event leaves an Events row that the job has not processed. That pending row is what
  // turns the answer for the missing inventory row into 503; without one the same situation is
  // answered with 202, as the last case of LifecycleEventsBecomeChanges shows.
  ASSERT_EQ(post(generated("c1", "VmCreatedEvent", "2024-09-16T04:40:00Z", ""), kStructured).status,
            200u);
  const std::string off = generated("p1", "VmPoweredOffEvent", "2024-09-16T04:50:00Z", "");
  Answer a = post(off, kStructured);
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body,
            "the inventory row of VM vm-7 of https://vc1/sdk is not written yet (its creation "
            "waits for the event job): send the event again later\n");
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Deliveries" WHERE CloudId = 'p1')"), 0);

  // What the job does for the create event.
  seed({"https://vc1/sdk", "vm-7", "DC1", "web01", 1});
  table_->Exec(R"(UPDATE "Events" SET "Processed" = 1)");
  // The very same body and id p1 are posted again: a 200 with a change shows that the 503 did not
  // register the delivery, which would have made this a repeat.
  a = post(off, kStructured);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body,
            "Processed VmPoweredOffEvent for inventory row 1: power poweredOn -> "
            "poweredOff\n");
}

TEST(EventKindName, FromTypeOrRouterSubject) {
  const struct {
    std::string_view type, subject, want;
  } cases[] = {
      {"com.vmware.vsphere.VmPoweredOnEvent.v0", "", "VmPoweredOnEvent"},
      {"com.vmware.vsphere.DrsVmPoweredOnEvent.v0", "ignored", "DrsVmPoweredOnEvent"},
      {"com.vmware.vsphere.VmRenamedEvent.v12", "", "VmRenamedEvent"},
      {"com.vmware.vsphere.com.vmware.vc.vm.VmStateFailedToRevertToSnapshot.v0", "",
       "com.vmware.vc.vm.VmStateFailedToRevertToSnapshot"},
      {"com.vmware.vsphere.VmRenamedEvent.v", "", "VmRenamedEvent.v"},
      {"com.vmware.event.router/event", "VmPoweredOffEvent", "VmPoweredOffEvent"},
      {"com.vmware.event.router/event", "", ""},
      {"VmSuspendedEvent", "", "VmSuspendedEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(EventKindName(c.type, c.subject), c.want);
  }
  EXPECT_EQ(FindEventKind("VmMigratedEvent")->action, EventAction::kChange);
  EXPECT_EQ(FindEventKind("VmBeingMigratedEvent"), nullptr);
}

// The server's slot choice: only the events that may ask a vCenter wait in the slow share.
TEST(EventMayWaitOnVcenter, OnlyDiskReconfigurationsAndPlacementLookups) {
  // Kind and content decide together. A reconfiguration counts only if it names a disk;
  // VmMigratedEvent and VmRelocatedEvent count, DrsVmMigratedEvent does not. The two binary cases
  // share one sample body and differ in their result, so there ce-type sets the kind. The cases
  // without headers are read from the body, and text that does not parse gives false.
  const struct {
    std::string name;
    std::string body;
    Headers headers;
    bool want;
  } cases[] = {
      {"disk reconfiguration",
       sample("VmReconfiguredEvent.veba-prefilter-unittest.json"),
       {},
       true},
      {"reconfiguration naming no disk",
       sample("VmReconfiguredEvent.veba-pagerduty-testdata.json"),
       {},
       false},
      {"vMotion", generated("m", "VmMigratedEvent", "2024-09-16T04:50:00Z", ""), {}, true},
      {"DRS migration, within the cluster",
       generated("d", "DrsVmMigratedEvent", "2024-09-16T04:50:00Z", ""),
       {},
       false},
      {"relocation, binary",
       sample("DrsVmPoweredOnEvent.veba-docs-eventspec-body.json"),
       {{"ce-id", "1"}, {"ce-type", "com.vmware.vsphere.VmRelocatedEvent.v0"}},
       true},
      {"power-on, binary",
       sample("DrsVmPoweredOnEvent.veba-docs-eventspec-body.json"),
       {{"ce-id", "1"}, {"ce-type", "com.vmware.vsphere.DrsVmPoweredOnEvent.v0"}},
       false},
      {"pool move",
       generated("p", "VmResourcePoolMovedEvent", "2024-09-16T04:50:00Z", ""),
       {},
       false},
      {"creation", sample("VmDeployedEvent.veba-cbc-slack-pr.json"), {}, false},
      {"unused kind",
       generated("u", "VmBeingHotMigratedEvent", "2024-09-16T04:50:00Z", ""),
       {},
       false},
      {"not JSON", "{", {}, false},
      {"a power event too large to judge on the connection's thread",
       generated("big", "VmPoweredOnEvent", "2024-09-16T04:50:00Z",
                 R"(,"Pad":")" + std::string(kJudgedBodyBytes, 'x') + "\""),
       {},
       true},
  };
  // In the last case the Pad member alone is kJudgedBodyBytes long, so the whole body is over that
  // size and the result is true, although a power-on of normal size gives false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    for (const auto& [name, value] : c.headers) r.msg.insert(name, value);
    r.msg.body() = c.body;
    EXPECT_EQ(EventMayWaitOnVcenter(r), c.want);
  }
}

// The README's table of kinds is the list the route takes, no more and no less.
TEST(EventKinds, ReadmeListsEveryKind) {
  const std::string readme = testing::ReadFile(testing::SourceDir() / "README.md");
  const auto table = readme.find("| Event kind |");
  ASSERT_NE(table, std::string::npos);
  std::size_t rows = 0;
  for (std::size_t at = readme.find("\n| `", table); at != std::string::npos && at < readme.size();
       at = readme.find("\n| `", at + 1)) {
    if (readme.rfind("\n\n", at) > table) break;  // past the table's end
    // The match starts at the line break before the row, so the name begins four characters later.
    // In a VmRenamedEvent row the closing backtick is at position at + 18, which gives a length of
    // 18 - 4 = 14.
    const auto name_end = readme.find('`', at + 4);
    const std::string name = readme.substr(at + 4, name_end - at - 4);
    SCOPED_TRACE(name);
    EXPECT_NE(FindEventKind(name), nullptr);
    ++rows;
  }
  // The loop shows that each listed name is known; equal counts then show that no known kind is
  // missing, as long as no name is listed twice.
  EXPECT_EQ(rows, EventKinds().size());
}

// Power, name and placement events become one entry per property that changed: the old value
// from the event where it says, else from the earlier entries or the row; a repeat of a delivery
// is answered as the first and stores nothing, found by the entries themselves; the other tables
// stay as they were.
TEST_F(EventRouteTest, LifecycleEventsBecomeChanges) {
  struct Post {
    std::string body;
    Headers headers;
    std::string answer;
  };
  const Seed vc1{"https://vc1/sdk", "vm-7", "DC1", "web01", 1};
  // The power case with p1 to p4 shows how old values are found. p1 at 05:00 takes poweredOn from
  // the row. p2 at 06:00 takes poweredOff from p1's entry, as the row itself is not updated. p3 is
  // dated 04:50, when the VM was still on, so it changes nothing; p4 at 05:00 finds the VM already
  // off through p1.
  const struct {
    std::string_view name;
    // The match is by vCenter and VM id: in the relocation case the row's datacenter DC0 differs
    // from the event's DC1 and the row is still found. The last case seeds vm-8 while the event
    // names vm-7.
    Seed row;
    // In migration m1 the old host esx1 comes from SourceHost, but the event names no source
    // cluster, so C1 comes from the row; DC1 to DC1 is no change and gets no entry. In the pool
    // move the event's Pool-X wins over the row's Pool-A.
    std::vector<Post> posts;
    // The entries expected after each round; an empty list also makes the loop expect 202. An
    // entry's time is not the envelope's: the binary DRS power-on has a Ce-Time in 2021, yet its
    // entry holds 1705496525, which is in January 2024.
    std::vector<std::string> want;
  } cases[] = {
      {"DRS power-on sample, structured",
       {"https://vcsa.local/sdk", "vm-596", "Datacenter", "TestVM", 0},
       {{sample("DrsVmPoweredOnEvent.veba-kn-py-vm-attr.json"), kStructured,
         "Processed DrsVmPoweredOnEvent for inventory row 1: power poweredOff -> poweredOn\n"}},
       {"power|poweredOff|poweredOn|1620113612|VSPHERE.LOCAL\\test-user|DrsVmPoweredOnEvent|"
        "42516969-218a-406f-9ccc-db387befc4bf|https://vcsa.local/sdk"}},
      {"DRS power-on sample, binary, kind from ce-subject under the router type",
       {"https://vcenter-01:443/sdk", "vm-2073", "jarvis-lab", "workload1", 0},
       {{sample("DrsVmPoweredOnEvent.veba-docs-eventspec-body.json"),
         {{"Ce-Source", "https://vcenter-01:443/sdk"},
          {"Ce-Id", "280034"},
          {"Ce-Time", "2021-09-27T19:02:54.063Z"},
          {"Ce-Type", "com.vmware.event.router/event"},
          {"Ce-Subject", "DrsVmPoweredOnEvent"},
          {"Content-Type", "application/json"}},
         "Processed DrsVmPoweredOnEvent for inventory row 1: power poweredOff -> poweredOn\n"}},
       {"power|poweredOff|poweredOn|1705496525|VSPHERE.LOCAL\\Administrator|DrsVmPoweredOnEvent|"
        "280034|https://vcenter-01:443/sdk"}},
      {"power-off sample, router format with subject",
       {"https://10.0.0.1:443/sdk", "vm-56", "testDC", "test-01", 1},
       {{sample("VmPoweredOffEvent.veba-kn-go-echo.json"), kStructured,
         "Processed VmPoweredOffEvent for inventory row 1: power poweredOn -> poweredOff\n"}},
       {"power|poweredOn|poweredOff|1581456503|VSPHERE.LOCAL\\Administrator|VmPoweredOffEvent|"
        "08179137-b8e0-4973-b05f-8f212bf5003b|https://10.0.0.1:443/sdk"}},
      {"power-off sample of the simulator, binary",
       {"vcsim.default.svc.cluster.local", "vm-57", "DC0", "DC0_H0_VM0", 1},
       {{sample("VmPoweredOffEvent.sources-for-knative-readme-body.json"),
         {{"Ce-Id", "41"},
          {"Ce-Source", "vcsim.default.svc.cluster.local"},
          {"Ce-Time", "2022-03-21T16:35:39.3101747Z"},
          {"Ce-Type", "com.vmware.vsphere.VmPoweredOffEvent.v0"}},
         "Processed VmPoweredOffEvent for inventory row 1: power poweredOn -> poweredOff\n"}},
       {"power|poweredOn|poweredOff|1647880539|user|VmPoweredOffEvent|41|"
        "vcsim.default.svc.cluster.local"}},
      {"off, suspended, then a late power-on before both: each old value as of its time",
       vc1,
       {{generated("p1", "VmPoweredOffEvent", "2024-09-16T05:00:00Z", ""), kStructured,
         "Processed VmPoweredOffEvent for inventory row 1: power poweredOn -> poweredOff\n"},
        {generated("p2", "VmSuspendedEvent", "2024-09-16T06:00:00Z", ""), kStructured,
         "Processed VmSuspendedEvent for inventory row 1: power poweredOff -> suspended\n"},
        {generated("p3", "VmPoweredOnEvent", "2024-09-16T04:50:00Z", ""), kStructured,
         "Processed VmPoweredOnEvent for inventory row 1: nothing changed\n"},
        {generated("p4", "VmGuestShutdownEvent", "2024-09-16T05:00:00Z", ""), kStructured,
         "Processed VmGuestShutdownEvent for inventory row 1: nothing changed\n"}},
       {"power|poweredOn|poweredOff|" + std::to_string(k0500) +
            "|VSPHERE.LOCAL\\ops|VmPoweredOffEvent|p1|https://vc1/sdk",
        "power|poweredOff|suspended|" + std::to_string(k0600) +
            "|VSPHERE.LOCAL\\ops|VmSuspendedEvent|p2|https://vc1/sdk"}},
      {"rename: old and new name from the event",
       vc1,
       {{generated("r1", "VmRenamedEvent", "2024-09-16T04:50:00Z",
                   R"(,"OldName":"web01","NewName":"web01-old")"),
         kStructured, "Processed VmRenamedEvent for inventory row 1: name web01 -> web01-old\n"}},
       {"name|web01|web01-old|" + std::to_string(k0450) +
        "|VSPHERE.LOCAL\\ops|VmRenamedEvent|r1|https://vc1/sdk"}},
      {"DRS migration: host and cluster from the event, the datacenter unchanged not written",
       {"https://vc1/sdk", "vm-7", "DC1", "web01", 1},
       {{generated("m1", "DrsVmMigratedEvent", "2024-09-16T04:50:00Z",
                   R"(,"SourceHost":{"Name":"esx1","Host":{"Type":"HostSystem","Value":"host-1"}},)"
                   R"("SourceDatacenter":{"Name":"DC1","Datacenter":{"Type":"Datacenter",)"
                   R"("Value":"datacenter-2"}})"),
         kStructured,
         "Processed DrsVmMigratedEvent for inventory row 1: host esx1 -> esx2; cluster C1 -> "
         "C2\n"}},
       {"host|esx1|esx2|" + std::to_string(k0450) +
            "|VSPHERE.LOCAL\\ops|DrsVmMigratedEvent|m1|https://vc1/sdk",
        "cluster|C1|C2|" + std::to_string(k0450) +
            "|VSPHERE.LOCAL\\ops|DrsVmMigratedEvent|m1|https://vc1/sdk"}},
      {"relocation to another datacenter: the live row of the same vCenter is found",
       {"https://vc1/sdk", "vm-7", "DC0", "web01", 1},
       {{generated("m2", "VmRelocatedEvent", "2024-09-16T04:50:00Z",
                   R"(,"SourceHost":{"Name":"esx2","Host":{"Type":"HostSystem","Value":"host-2"}},)"
                   R"("SourceDatacenter":{"Name":"DC0","Datacenter":{"Type":"Datacenter",)"
                   R"("Value":"datacenter-1"}})"),
         kStructured,
         "Processed VmRelocatedEvent for inventory row 1: cluster C1 -> C2; datacenter DC0 -> "
         "DC1\n"}},
       {"cluster|C1|C2|" + std::to_string(k0450) +
            "|VSPHERE.LOCAL\\ops|VmRelocatedEvent|m2|https://vc1/sdk",
        "datacenter|DC0|DC1|" + std::to_string(k0450) +
            "|VSPHERE.LOCAL\\ops|VmRelocatedEvent|m2|https://vc1/sdk"}},
      {"pool move: old and new pool from the event",
       vc1,
       {{generated("rp1", "VmResourcePoolMovedEvent", "2024-09-16T04:50:00Z",
                   R"(,"OldParent":{"Name":"Pool-X","ResourcePool":{"Type":"ResourcePool",)"
                   R"("Value":"resgroup-1"}},"NewParent":{"Name":"Pool-B","ResourcePool":)"
                   R"({"Type":"ResourcePool","Value":"resgroup-2"}})"),
         kStructured,
         "Processed VmResourcePoolMovedEvent for inventory row 1: resource_pool Pool-X -> "
         "Pool-B\n"}},
       {"resource_pool|Pool-X|Pool-B|" + std::to_string(k0450) +
        "|VSPHERE.LOCAL\\ops|VmResourcePoolMovedEvent|rp1|https://vc1/sdk"}},
      {"a VM without a row: 202, nothing stored, not remembered",
       {"https://vc1/sdk", "vm-8", "DC1", "other", 1},
       {{generated("n1", "VmPoweredOffEvent", "2024-09-16T04:50:00Z", ""), kStructured,
         "no inventory row for VM vm-7 of https://vc1/sdk: nothing stored\n"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    seed(c.row);
    const std::vector<std::string> before = others();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first delivery" : "repeat");
      const std::size_t repeats_before = lines_.CountMsg("repeated delivery");
      std::size_t stored = 0;
      for (const Post& p : c.posts) {
        const Answer a = post(p.body, p.headers);
        EXPECT_EQ(a.status, c.want.empty() ? 202u : 200u);
        EXPECT_EQ(a.body, p.answer);
        // Counts the posts that wrote at least one entry. In the power case these are p1 and p2,
        // so the second round must log two repeats, while p3 and p4 are worked out again with the
        // same result.
        if (a.status == 200 && !a.body.ends_with("nothing changed\n")) ++stored;
      }
      EXPECT_EQ(changes(), c.want);
      EXPECT_EQ(others(), before);
      // The entries are the record of their delivery; one that changed nothing is taken anew.
      EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Deliveries")"), 0);
      EXPECT_EQ(lines_.CountMsg("repeated delivery") - repeats_before, round == 0 ? 0 : stored);
    }
  }
}

// Creations, reconfigurations and removals through /api/event: the answers and rows of their
// own routes, and one delivery between both routes, so a copy sent to the other is a repeat.
TEST_F(EventRouteTest, CreateModifyDeleteKindsAnswerAsTheirRoutes) {
  const struct {
    std::string_view file;
    Op route;
    std::optional<Seed> row;
  } cases[] = {
      {"VmDeployedEvent.veba-cbc-slack-pr.json", &Handler::VmCreate, std::nullopt},
      {"VmReconfiguredEvent.veba-prefilter-unittest.json", &Handler::VmModify,
       Seed{"https://vcsa01.lab/sdk", "vm-760", "Lab", "Test VM", 1}},
      {"VmRemovedEvent.veba-cbc-slack-pr.json", &Handler::VmDelete,
       Seed{"https://10.0.0.1:443/sdk", "vm-56", "testDC", "WIN2019-4", 1}},
  };
  // The recording time of a ledger entry is the clock's, not the event's.
  const auto rows = [&] {
    table_->Exec(R"(UPDATE "Ledger" SET RecordedTime = 0)");
    std::vector<std::string> all = others();
    // Route is among the compared columns, so VmEvent must store the delivery with the same Route
    // value as the kind's own route; a copy sent to either can then be found as a repeat.
    for (auto& row : table_->Rows(R"(SELECT Route, Source, CloudId, Status, Body
                                      FROM "Deliveries" ORDER BY Did)")) {
      all.push_back(std::move(row));
    }
    return all;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string body = sample(c.file);
    clear();
    if (c.row) seed(*c.row);
    const Answer old_route = call(c.route, body, kStructured);
    const std::vector<std::string> by_old_route = rows();
    clear();
    if (c.row) seed(*c.row);
    const Answer one_route = post(body, kStructured);
    EXPECT_EQ(one_route.status, old_route.status);
    EXPECT_EQ(one_route.body, old_route.body);
    EXPECT_EQ(rows(), by_old_route);
    // Keeps the comparison above from passing on empty results: a seeded inventory row already
    // counts as one, so those cases need more than that.
    EXPECT_GT(by_old_route.size(), c.row ? 1u : 0u);

    // The tables still hold what the post to VmEvent stored, so this is a second copy of that
    // delivery, sent to the kind's own route: same answer, no new row.
    const Answer again = call(c.route, body, kStructured);
    EXPECT_EQ(again.body, old_route.body);
    EXPECT_EQ(rows(), by_old_route);
    EXPECT_TRUE(changes().empty());
  }
}

TEST_F(EventRouteTest, UnusedKindIsAnsweredAndCountedAndStoresNothing) {
  // u1 names an unlisted kind in its type, u2 names one in the subject under the router's type,
  // and u3 has no type at all. Its kind is then empty, and the answer has two blanks in a row
  // where the name would stand.
  const struct {
    std::string body;
    std::string kind;
  } cases[] = {
      {generated("u1", "VmBeingHotMigratedEvent", "2024-09-16T04:50:00Z", ""),
       "VmBeingHotMigratedEvent"},
      {R"({"id":"u2","source":"https://vc1/sdk","type":"com.vmware.event.router/event",)"
       R"("subject":"AlarmStatusChangedEvent","data":{}})",
       "AlarmStatusChangedEvent"},
      {R"({"id":"u3","source":"https://vc1/sdk","data":{}})", ""},
  };
  // The row for vm-7 exists, so the 202 for u1 comes from the kind and not from a missing row.
  seed({"https://vc1/sdk", "vm-7", "DC1", "web01", 1});
  const std::vector<std::string> before = others();
  int64_t counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Answer a = post(c.body, kStructured);
    EXPECT_EQ(a.status, 202u);
    EXPECT_EQ(a.body, "event kind " + c.kind + " is not used: nothing stored\n");
    EXPECT_EQ(monitor_->EventKindsUnused(), ++counted);
  }
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(others(), before);
  EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Deliveries")"), 0);
}

// The old routes know nothing of kinds: a power-off or a rename sent to them is taken as
// before (an Events row for the job, no config change, a removal) and writes no entry.
TEST_F(EventRouteTest, OldRoutesTakeLifecycleEventsAsBefore) {
  const std::string power_off = sample("VmPoweredOffEvent.veba-kn-go-echo.json");
  const std::string rename = generated("r1", "VmRenamedEvent", "2024-09-16T04:50:00Z",
                                       R"(,"OldName":"web01","NewName":"web02")");
  // Each body goes through three routes in turn on the same tables. The id stays the same, yet
  // each route gives its own answer, so a delivery to one of these routes does not count as a
  // repeat on another.
  for (const std::string* body : {&power_off, &rename}) {
    clear();
    seed({"https://10.0.0.1:443/sdk", "vm-56", "testDC", "test-01", 1});
    seed({"https://vc1/sdk", "vm-7", "DC1", "web01", 1});
    const Answer created = call(&Handler::VmCreate, *body, kStructured);
    EXPECT_EQ(created.status, 200u);
    EXPECT_TRUE(created.body.starts_with("Create Request : {1 ")) << created.body;
    EXPECT_EQ(table_->Events().size(), 1u);
    const Answer modified = call(&Handler::VmModify, *body, kStructured);
    EXPECT_EQ(modified.status, 202u);
    EXPECT_EQ(modified.body, "Processed update event but no config changes were found\n");
    const Answer removed = call(&Handler::VmDelete, *body, kStructured);
    EXPECT_EQ(removed.status, 200u);
    EXPECT_EQ(removed.body, "Processed VM Deletion event successfully");
    // Two rows were seeded and just one may be marked, so the removal must leave the other VM
    // alone. The removed row stays in the table with its DeletionTime set.
    EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Inventory" WHERE DeletionTime IS NOT NULL)"), 1);
    EXPECT_TRUE(changes().empty());
  }
}

}  // namespace
}  // namespace pelorn::handler
