#include "db/queries/queries.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/query_samples.h"
#include "db_fixture.h"
#include "log/format.h"
#include "support/query_plan.h"

namespace pelorn::queries {
namespace {

using testing::MigratedDB;

const Context kBg = Context::Background();

using testing::F;
using testing::I;
using testing::kEventParams;
using testing::kEventRow;
using testing::S;

// A DBTX that only records the statement texts it is asked to run.
struct Recorder final : DBTX {
  // In call order, so a test that makes two calls finds the second statement at index 1.
  std::vector<std::string> texts;
  // Reports success without running anything, and drops the arguments; calls on a Recorder can
  // therefore pass empty parameters.
  Status ExecContext(const Context&, std::string_view sql, std::span<const Arg>) override {
    texts.emplace_back(sql);
    return Ok();
  }
  // The row callback is never invoked, so a caller sees a successful query with no rows.
  Status QueryContext(const Context&, std::string_view sql, std::span<const Arg>,
                      const std::function<Status(RowReader&)>&) override {
    texts.emplace_back(sql);
    return Ok();
  }
  // Answers kNoRows because the reader callback is not run and there is no row to hand back. Tests
  // discard the result of such calls and look only at the texts.
  Status QueryRowContext(const Context&, std::string_view sql, std::span<const Arg>,
                         const std::function<void(RowReader&)>&) override {
    texts.emplace_back(sql);
    return kNoRows;
  }
};

class QueriesTest : public MigratedDB {
 protected:
  // Applies a second migration set on top of the fixture's, tracked in a version table of its own.
  // The indexes EventsPending, InventoryLive, EventsAgedOut and EventsDelivery that the plan
  // checks look for are expected only after this call. The logger swallows its lines to keep test
  // output short.
  void migratePelorn() {
    log::PlainLogger quiet([](std::string_view) {});
    ASSERT_OK(db::MigrateUp(kBg, db_->DB(), db::PelornMigrations(), "migrations_pelorn", quiet,
                            db::kPelornVersionTable));
  }

  int64_t number(const std::string& sql) {
    // Stays -1 when no row is read, so a failed query cannot pass for a count of 0.
    int64_t n = -1;
    EXPECT_OK(db_->DB().QueryRowContext(kBg, sql, {}, [&](RowReader& r) { r.Read(n); }));
    return n;
  }

  // SQLite's plan for `sql`: the detail of each step that reads `table`.
  std::vector<std::string> plan(const std::string& sql, std::vector<Arg> args,
                                std::string_view table) {
    std::vector<std::string> steps;
    for (std::string& step : testing::QueryPlan(db_->DB(), sql, args)) {
      if (step.find(table) != std::string::npos) steps.push_back(std::move(step));
    }
    return steps;
  }

  // An event of source "vc" at `time`, marked processed when asked.
  void addEvent(std::string id, NullableInt64 time, bool processed = false) {
    // Members not set here stay NULL, which is enough for tests that look only at time, order and
    // the processed mark.
    CreateEventParams p;
    p.CloudId = std::move(id);
    p.Source = "vc";
    p.ChainId = "1";
    p.EventTime = time;
    auto e = Q().CreateEvent(kBg, p);
    ASSERT_TRUE(e.has_value());
    // Takes a second statement because the insert stores Processed as 0; the returned Eid says
    // which row to mark.
    if (processed) ASSERT_OK(Q().UpdateEventsProcessed(kBg, e->Eid));
  }

  // typeof() of every column of one row, to tell NULL from an empty text.
  std::vector<std::string> Types(std::string_view table, std::string_view id_column, int64_t id) {
    // The names come from the table itself in cid order, so position i in the result is column i
    // of the table, and a new column shows up without a change here.
    std::vector<std::string> columns;
    EXPECT_OK(db_->DB().QueryContext(
        kBg, "SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid", {},
        [&](RowReader& r) {
          // emplace_back returns the new element, so the name is read straight into the vector.
          r.Read(columns.emplace_back());
          return Ok();
        }));
    std::string sql = "SELECT ";
    // Builds one typeof() per column, for example SELECT typeof(Eid), typeof(CloudId) and so on.
    // Identifiers cannot be bound as parameters, so table and column names are pasted into the
    // text, while the id is bound.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      sql += (i ? ", typeof(" : "typeof(") + columns[i] + ")";
    }
    sql += " FROM \"" + std::string(table) + "\" WHERE " + std::string(id_column) + " = ?";
    // Sized beforehand, because the callback fills one slot per selected column and must read
    // exactly as many as the SELECT has.
    std::vector<std::string> types(columns.size());
    const Arg args[] = {id};
    EXPECT_OK(db_->DB().QueryRowContext(kBg, sql, args, [&](RowReader& r) {
      for (auto& t : types) r.Read(t);
    }));
    return types;
  }

  // Repeating the same VM id and datacenter adds another row, which the lookup and deletion tests
  // rely on. On failure the test is marked failed and an empty Inventory comes back, so the caller
  // goes on without touching a missing value.
  Inventory AddInventory(std::string vm_id, std::string datacenter, std::string name = "vm") {
    CreateInventoryParams p;
    p.Name = std::move(name);
    p.Vcenter = "vc";
    p.VmId = S(std::move(vm_id));
    p.Datacenter = S(std::move(datacenter));
    auto got = Q().CreateInventory(kBg, p);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(Inventory{});
  }
};

// Collects the member names a record reports, in order.
struct Names final : log::FieldSink {
  std::vector<std::string> names;
  // Ignores the value and requires the plain name and the JSON key to be the same, so one list of
  // names serves for both.
  void Field(std::string_view name, std::string_view json_key, const log::Value&) override {
    EXPECT_EQ(name, json_key);
    names.emplace_back(name);
  }
};

// Rows and parameters with every member set, in each form their description gives: the Go
// value text of answers, the text log form and JSON.
TEST(RecordForms, EveryMemberSetInEachForm) {
  const Events event{1,
                     "c-2",
                     "https://vc",
                     I(1'726'000'123),
                     "7",
                     S("vm-1"),
                     S("99"),
                     S("DC"),
                     S("CL"),
                     S("admin"),
                     1,
                     S("datacenter-2"),
                     S("domain-c8"),
                     S("web"),
                     S("VmReconfiguredEvent")};
  const Inventory inventory{3,
                            "web01",
                            "vc1",
                            S("vm-42"),
                            S("99"),
                            S("c-2"),
                            I(1726462379),
                            I(1726462400),
                            S("Resources"),
                            S("vm"),
                            S("DC1"),
                            S("C1"),
                            S("/DC1/vm"),
                            F(40.5),
                            I(2),
                            I(4096),
                            I(0),
                            I(1),
                            I(1)};
  const Updates update{5,       I(3),      I(1726462401), "reconfigure", I(4),
                       I(8192), S("Gold"), S("100"),      S("c-3"),      F(0.25)};
  // Some members are left NULL on purpose, so the expected strings also cover Valid false: in the
  // Go form a NULL text prints as { false} and a NULL number as {0 false}. IsTemplate follows
  // VmType here, whereas in the Inventory row it comes after SrmPlaceholder.
  const CreateInventoryParams params{
      "web01",        "vc1", S("vm-42"), {},       {},      I(1726462379),
      S("Resources"), {},    {},         S("DC1"), S("C1"), S("/DC1/vm"),
      F(40.5),        I(2),  I(4096),    {},       I(1)};
  // Holds the three expected renderings of each value. The raw literals are cut in mid-value and
  // joined by the compiler with nothing between them, so a space just before a closing )" belongs
  // to the expected text: "{admin " and "true}" together make "{admin true}".
  const struct {
    std::string_view name;
    log::Value value;
    std::string_view go, text, json;
  } cases[] = {
      {"event", log::Value(event),
       R"({1 c-2 https://vc {1726000123 true} 7 {vm-1 true} {99 true} {DC true} {CL true} {admin )"
       R"(true} 1 {datacenter-2 true} {domain-c8 true} {web true} {VmReconfiguredEvent true}})",
       R"("{Eid:1 CloudId:c-2 Source:https://vc EventTime:{Int64:1726000123 Valid:true} )"
       R"(ChainId:7 VmId:{String:vm-1 Valid:true} EventKey:{String:99 Valid:true} )"
       R"(DatacenterName:{String:DC Valid:true} ComputeResourceName:{String:CL Valid:true} )"
       R"(UserName:{String:admin Valid:true} Processed:1 DatacenterId:{String:datacenter-2 )"
       R"(Valid:true} ComputeResourceId:{String:domain-c8 Valid:true} VmName:{String:web )"
       R"(Valid:true} EventType:{String:VmReconfiguredEvent Valid:true}}")",
       R"({"Eid":1,"CloudId":"c-2","Source":"https://vc","EventTime":{"Int64":1726000123,)"
       R"("Valid":true},"ChainId":"7","VmId":{"String":"vm-1","Valid":true},)"
       R"("EventKey":{"String":"99","Valid":true},"DatacenterName":{"String":"DC","Valid":true},)"
       R"("ComputeResourceName":{"String":"CL","Valid":true},"UserName":{"String":"admin",)"
       R"("Valid":true},"Processed":1,"DatacenterId":{"String":"datacenter-2","Valid":true},)"
       R"("ComputeResourceId":{"String":"domain-c8","Valid":true},"VmName":{"String":"web",)"
       R"("Valid":true},"EventType":{"String":"VmReconfiguredEvent","Valid":true}})"},
      {"inventory", log::Value(inventory),
       R"({3 web01 vc1 {vm-42 true} {99 true} {c-2 true} {1726462379 true} {1726462400 true} )"
       R"({Resources true} {vm true} {DC1 true} {C1 true} {/DC1/vm true} {40.5 true} {2 true} )"
       R"({4096 true} {0 true} {1 true} {1 true}})",
       R"("{Iid:3 Name:web01 Vcenter:vc1 VmId:{String:vm-42 Valid:true} EventKey:{String:99 )"
       R"(Valid:true} CloudId:{String:c-2 Valid:true} CreationTime:{Int64:1726462379 Valid:true} )"
       R"(DeletionTime:{Int64:1726462400 Valid:true} ResourcePool:{String:Resources Valid:true} )"
       R"(VmType:{String:vm Valid:true} Datacenter:{String:DC1 Valid:true} Cluster:{String:C1 )"
       R"(Valid:true} Folder:{String:/DC1/vm Valid:true} ProvisionedDisk:{Float64:40.5 )"
       R"(Valid:true} InitialVcpus:{Int64:2 Valid:true} InitialRam:{Int64:4096 Valid:true} )"
       R"(SrmPlaceholder:{Int64:0 Valid:true} IsTemplate:{Int64:1 Valid:true} )"
       R"(PowerState:{Int64:1 Valid:true}}")",
       R"({"Iid":3,"Name":"web01","Vcenter":"vc1","VmId":{"String":"vm-42","Valid":true},)"
       R"("EventKey":{"String":"99","Valid":true},"CloudId":{"String":"c-2","Valid":true},)"
       R"("CreationTime":{"Int64":1726462379,"Valid":true},"DeletionTime":{"Int64":1726462400,)"
       R"("Valid":true},"ResourcePool":{"String":"Resources","Valid":true},)"
       R"("VmType":{"String":"vm","Valid":true},"Datacenter":{"String":"DC1","Valid":true},)"
       R"("Cluster":{"String":"C1","Valid":true},"Folder":{"String":"/DC1/vm","Valid":true},)"
       R"("ProvisionedDisk":{"Float64":40.5,"Valid":true},"InitialVcpus":{"Int64":2,)"
       R"("Valid":true},"InitialRam":{"Int64":4096,"Valid":true},"SrmPlaceholder":{"Int64":0,)"
       R"("Valid":true},"IsTemplate":{"Int64":1,"Valid":true},"PowerState":{"Int64":1,)"
       R"("Valid":true}})"},
      {"update", log::Value(update),
       R"({5 {3 true} {1726462401 true} reconfigure {4 true} {8192 true} {Gold true} {100 true} )"
       R"({c-3 true} {0.25 true}})",
       R"("{Uid:5 InventoryId:{Int64:3 Valid:true} UpdateTime:{Int64:1726462401 Valid:true} )"
       R"(UpdateType:reconfigure NewVcpus:{Int64:4 Valid:true} NewRam:{Int64:8192 Valid:true} )"
       R"(NewResourcePool:{String:Gold Valid:true} EventKey:{String:100 Valid:true} )"
       R"(EventId:{String:c-3 Valid:true} NewProvisionedDisk:{Float64:0.25 Valid:true}}")",
       R"({"Uid":5,"InventoryId":{"Int64":3,"Valid":true},"UpdateTime":{"Int64":1726462401,)"
       R"("Valid":true},"UpdateType":"reconfigure","NewVcpus":{"Int64":4,"Valid":true},)"
       R"("NewRam":{"Int64":8192,"Valid":true},"NewResourcePool":{"String":"Gold","Valid":true},)"
       R"("EventKey":{"String":"100","Valid":true},"EventId":{"String":"c-3","Valid":true},)"
       R"("NewProvisionedDisk":{"Float64":0.25,"Valid":true}})"},
      {"inventory params", log::Value(params),
       R"({web01 vc1 {vm-42 true} { false} { false} {1726462379 true} {Resources true} { false} )"
       R"({0 false} {DC1 true} {C1 true} {/DC1/vm true} {40.5 true} {2 true} {4096 true} {0 )"
       R"(false} {1 true}})",
       R"("{Name:web01 Vcenter:vc1 VmId:{String:vm-42 Valid:true} EventKey:{String: Valid:false} )"
       R"(CloudId:{String: Valid:false} CreationTime:{Int64:1726462379 Valid:true} )"
       R"(ResourcePool:{String:Resources Valid:true} VmType:{String: Valid:false} )"
       R"(IsTemplate:{Int64:0 Valid:false} Datacenter:{String:DC1 Valid:true} Cluster:{String:C1 )"
       R"(Valid:true} Folder:{String:/DC1/vm Valid:true} ProvisionedDisk:{Float64:40.5 )"
       R"(Valid:true} InitialVcpus:{Int64:2 Valid:true} InitialRam:{Int64:4096 Valid:true} )"
       R"(SrmPlaceholder:{Int64:0 Valid:false} PowerState:{Int64:1 Valid:true}}")",
       R"({"Name":"web01","Vcenter":"vc1","VmId":{"String":"vm-42","Valid":true},)"
       R"("EventKey":{"String":"","Valid":false},"CloudId":{"String":"","Valid":false},)"
       R"("CreationTime":{"Int64":1726462379,"Valid":true},"ResourcePool":{"String":"Resources",)"
       R"("Valid":true},"VmType":{"String":"","Valid":false},"IsTemplate":{"Int64":0,)"
       R"("Valid":false},"Datacenter":{"String":"DC1","Valid":true},"Cluster":{"String":"C1",)"
       R"("Valid":true},"Folder":{"String":"/DC1/vm","Valid":true},)"
       R"("ProvisionedDisk":{"Float64":40.5,"Valid":true},"InitialVcpus":{"Int64":2,)"
       R"("Valid":true},"InitialRam":{"Int64":4096,"Valid":true},"SrmPlaceholder":{"Int64":0,)"
       R"("Valid":false},"PowerState":{"Int64":1,"Valid":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log::GoValue(c.value), c.go);
    // AppendText and AppendJson add to the string they are given, so both start from a fresh one
    // in each round.
    std::string text;
    log::AppendText(text, c.value);
    EXPECT_EQ(text, c.text);
    std::string json;
    log::AppendJson(json, c.value, log::JsonStyle{});
    EXPECT_EQ(json, c.json);
  }
}

TEST_F(QueriesTest, RowRecordsMirrorTheTablesColumnForColumn) {
  auto columns = [&](std::string_view table) {
    std::vector<std::string> out;
    EXPECT_OK(db_->DB().QueryContext(
        kBg, "SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid", {},
        [&](RowReader& r) {
          r.Read(out.emplace_back());
          return Ok();
        }));
    return out;
  };
  Names events, inventory, updates;
  DescribeFields(Events{}, events);
  DescribeFields(Inventory{}, inventory);
  DescribeFields(Updates{}, updates);
  EXPECT_EQ(events.names, columns("Events"));
  EXPECT_EQ(inventory.names, columns("Inventory"));
  EXPECT_EQ(updates.names, columns("Updates"));
  migratePelorn();
  Names ledger;
  DescribeFields(Ledger{}, ledger);
  EXPECT_EQ(ledger.names, columns("Ledger"));
}

TEST_F(QueriesTest, CreateEventWithOnlyTheRequiredMembers) {
  CreateEventParams p;
  p.CloudId = "c-1";
  p.Source = "vc";
  p.ChainId = "42";
  auto got = Q().CreateEvent(kBg, p);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Members not assigned below keep their defaults, so the comparison also demands Processed 0 and
  // NULL in the optional ones.
  Events want;
  want.Eid = 1;
  want.CloudId = "c-1";
  want.Source = "vc";
  want.ChainId = "42";
  EXPECT_EQ(*got, want);
  EXPECT_EQ(
      Types("Events", "Eid", got->Eid),
      (std::vector<std::string>{"integer", "text", "text", "null", "text", "null", "null", "null",
                                "null", "null", "integer", "null", "null", "null", "null"}));
}

// Runs the inserts in the order of their dependence: the inventory row's Iid goes into the update
// row. Each returned record is compared whole, so a value bound to or read from a neighbouring
// column is noticed.
TEST_F(QueriesTest, EveryStatementRoundTripsItsValues) {
  auto e = Q().CreateEvent(kBg, kEventParams);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(*e, kEventRow);

  // IsTemplate is 0 and SrmPlaceholder is 1 so that mixing them up would show: the parameters hold
  // them as ninth and sixteenth members, the row below as eighteenth and seventeenth. VmType is
  // NULL here, and DeletionTime, which has no place in the parameters, must come back NULL.
  const CreateInventoryParams ip{
      "web",       "https://vc", S("vm-1"), S("99"), S("c-2"), I(1'726'000'000),
      S("Pool A"), {},           I(0),      S("DC"), S("CL"),  S("/DC/vm/web"),
      F(40.5),     I(2),         I(4096),   I(1),    I(1)};
  auto inv = Q().CreateInventory(kBg, ip);
  ASSERT_TRUE(inv.has_value()) << inv.error().Text();
  const Inventory want_i{
      1,    "web",       "https://vc", S("vm-1"), S("99"), S("c-2"),        I(1'726'000'000),
      {},   S("Pool A"), {},           S("DC"),   S("CL"), S("/DC/vm/web"), F(40.5),
      I(2), I(4096),     I(1),         I(0),      I(1)};
  EXPECT_EQ(*inv, want_i);
  // Reads the row back through a separate statement, which shows that it was stored and not merely
  // returned by the insert.
  auto found = Q().GetInventoryVmId(kBg, {S("vm-1"), S("DC")});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, want_i);

  // EventKey and EventId come second and third here but eighth and ninth in the Updates row below;
  // UpdateTime and UpdateType move forward to make up for it.
  const CreateUpdateParams up{I(inv->Iid), S("100"), S("c-3"), I(1'726'000'500), "diskchange", I(4),
                              I(8192),     {},       F(80)};
  auto u = Q().CreateUpdate(kBg, up);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  const Updates want_u{1,       I(inv->Iid), I(1'726'000'500), "diskchange", I(4),
                       I(8192), {},          S("100"),         S("c-3"),     F(80)};
  EXPECT_EQ(*u, want_u);
}

TEST_F(QueriesTest, NullableNumbersAndEmptyTextsStayApart) {
  CreateUpdateParams up;
  up.UpdateType = "";
  up.InventoryId = {123, false};  // the value of a NULL member is ignored
  // A set but empty text must stay distinct from NULL. In the type list below, EventKey is eighth
  // and reads "text", while EventId beside it was never set and reads "null".
  up.EventKey = S("");
  auto u = Q().CreateUpdate(kBg, up);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->UpdateType, "");
  EXPECT_EQ(u->InventoryId, NullableInt64{});
  EXPECT_EQ(u->EventKey, S(""));
  EXPECT_EQ(u->NewProvisionedDisk, NullableFloat64{});
  EXPECT_EQ(Types("Updates", "Uid", u->Uid),
            (std::vector<std::string>{"integer", "null", "null", "text", "null", "null", "null",
                                      "text", "null", "null"}));

  // Zero is a value like any other once Valid.
  CreateInventoryParams ip;
  ip.Name = "zero";
  ip.Vcenter = "vc";
  // Built with F and I, not with PositiveOrNull, which would turn these zeros into NULL before
  // they reached the database.
  ip.ProvisionedDisk = F(0);
  ip.PowerState = I(0);
  auto inv = Q().CreateInventory(kBg, ip);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->ProvisionedDisk, F(0));
  EXPECT_EQ(inv->PowerState, I(0));
}

// The cut-off is exclusive, and rows come ordered by time and then by insertion. Events are added
// out of time order so that insertion order alone cannot give the wanted lists.
TEST_F(QueriesTest, ListUnprocessedEventsCutOff) {
  addEvent("null-time", {});
  addEvent("late", I(300));
  addEvent("at-cut", I(100));
  addEvent("processed", I(200), true);
  addEvent("just-after", I(101));
  addEvent("same-time", I(300));
  addEvent("old", I(50));

  // With cut 100, "at-cut" at 100 and "old" at 50 drop out, "just-after" at 101 comes first, and
  // "late" precedes "same-time" because both have 300 and "late" was stored earlier. "null-time"
  // appears in no list, since comparing NULL with a number is never true in SQL; for the same
  // reason a NULL cut gives an empty list, not an error.
  const struct {
    NullableInt64 cut;
    std::vector<std::string> want;
  } cases[] = {
      {I(100), {"just-after", "late", "same-time"}},
      {I(0), {"old", "at-cut", "just-after", "late", "same-time"}},
      {I(300), {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut.Valid ? std::to_string(c.cut.Int64) : "NULL");
    auto got = Q().ListUnprocessedEvents(kBg, c.cut);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<std::string> ids;
    for (const auto& e : *got) {
      ids.push_back(e.CloudId);
      EXPECT_EQ(e.Processed, 0);
    }
    EXPECT_EQ(ids, c.want);
  }
}

// Both keys must match, and of several matches the row with the lowest Iid is returned.
TEST_F(QueriesTest, GetInventoryVmIdMatchesBothKeysAndNeverNull) {
  // Three rows share the VM id "vm-7"; two also share the datacenter, so the result depends on
  // which of those is picked, and the names tell them apart.
  const Inventory first = AddInventory("vm-7", "DC", "first");
  AddInventory("vm-7", "DC", "second");
  AddInventory("vm-7", "Other", "elsewhere");

  auto got = Q().GetInventoryVmId(kBg, {S("vm-7"), S("DC")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Iid, first.Iid);
  EXPECT_EQ(got->Name, "first");

  // A NULL key matches nothing, also a stored NULL.
  CreateInventoryParams no_keys;
  // This row stores NULL in both keys, so the miss with two NULL parameters would find it if the
  // statement treated NULL as equal to NULL.
  no_keys.Name = "bare";
  no_keys.Vcenter = "vc";
  ASSERT_TRUE(Q().CreateInventory(kBg, no_keys).has_value());
  const GetInventoryVmIdParams misses[] = {
      {{}, S("DC")},
      {S("vm-7"), {}},
      {{}, {}},
      {S("vm-7"), S("datacenter-2")},  // the datacenter's id is not its name
      {S("vm-8"), S("DC")},
  };
  for (const auto& p : misses) {
    SCOPED_TRACE(p.VmId.String + "/" + p.DatacenterName.String);
    auto miss = Q().GetInventoryVmId(kBg, p);
    ASSERT_FALSE(miss.has_value());
    // A lookup without a match is reported as the error kNoRows and not as an empty record, so
    // callers must test for it. The text is the one Go's database/sql uses.
    EXPECT_TRUE(miss.error().Is(kNoRows));
    EXPECT_EQ(miss.error().Text(), "sql: no rows in result set");
  }
}

// Unlike the lookup by the same two keys, which returns one row, the update reaches all matching
// rows.
TEST_F(QueriesTest, InventoryMarkDeletedStampsEveryMatchAndOnlyThose) {
  const Inventory a = AddInventory("vm-1", "DC");
  const Inventory b = AddInventory("vm-1", "DC");
  const Inventory other = AddInventory("vm-1", "DC2");

  // Matches no row and still returns Ok, so success does not tell a caller that something was
  // stamped.
  ASSERT_OK(Q().InventoryMarkDeleted(kBg, {I(1000), S("vm-404"), S("DC")}));
  ASSERT_OK(Q().InventoryMarkDeleted(kBg, {I(1000), S("vm-1"), S("DC")}));
  ASSERT_OK(Q().InventoryMarkDeleted(kBg, {I(2000), S("vm-1"), S("DC")}));  // replaces
  ASSERT_OK(Q().InventoryMarkDeleted(kBg, {I(3000), {}, {}}));              // matches nothing

  // Reads the column by Iid, because GetInventoryVmId would return only the first of the two
  // matching rows and leave the second unchecked.
  auto deletion = [&](int64_t iid) {
    NullableInt64 v;
    const Arg args[] = {iid};
    EXPECT_OK(db_->DB().QueryRowContext(kBg, "SELECT DeletionTime FROM Inventory WHERE Iid = ?",
                                        args, [&](RowReader& r) { r.Read(v); }));
    return v;
  };
  EXPECT_EQ(deletion(a.Iid), I(2000));
  EXPECT_EQ(deletion(b.Iid), I(2000));
  // Same VM id in another datacenter, so it must remain unstamped.
  EXPECT_EQ(deletion(other.Iid), NullableInt64{});
}

// The variant that names the rows it stamped stamps exactly what InventoryMarkDeleted does (two
// copies of one inventory, one stamped by each, stay equal), and names those rows in order.
// Both, and the modify route's lookup, are a seek in "InventoryVm".
TEST_F(QueriesTest, InventoryMarkDeletedIidsStampsTheSameRowsAndNamesThem) {
  migratePelorn();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"vm-1", "DC"}, {"vm-2", "DC"}, {"vm-1", "DC2"}, {"vm-1", "DC"}, {"vm-3", ""}};
  std::vector<int64_t> old_copy, new_copy;
  for (const auto& [vm, dc] : rows) old_copy.push_back(AddInventory(vm, dc).Iid);
  for (const auto& [vm, dc] : rows) new_copy.push_back(AddInventory(vm, dc).Iid);
  const auto deletions = [&](const std::vector<int64_t>& iids) {
    std::vector<NullableInt64> out;
    for (const int64_t iid : iids) {
      const Arg args[] = {iid};
      EXPECT_OK(db_->DB().QueryRowContext(kBg, "SELECT DeletionTime FROM Inventory WHERE Iid = ?",
                                          args, [&](RowReader& r) { r.Read(out.emplace_back()); }));
    }
    return out;
  };
  // Each case stamps the first copy with the old statement and the second with the new one.
  const struct {
    InventoryMarkDeletedParams params;
    std::vector<std::size_t> stamped;  // indexes into `rows`
  } cases[] = {
      {{I(1000), S("vm-1"), S("DC")}, {0, 3}},
      {{I(2000), S("vm-1"), S("DC")}, {0, 3}},  // stamped again, with the later time
      {{I(3000), S("vm-2"), S("DC")}, {1}},
      {{I(4000), S("vm-404"), S("DC")}, {}},
      {{I(5000), S("vm-3"), {}}, {}},  // a NULL key matches nothing, also an empty text
      {{{}, S("vm-1"), S("DC2")}, {2}},
  };
  // Takes one copy's rows out of reach of the statements while the other copy is stamped.
  const auto hide = [&](bool first_copy, bool hidden) {
    const std::string set = hidden ? "'x' || VmId" : "substr(VmId, 2)";
    ASSERT_OK(db_->DB().ExecContext(
        kBg,
        "UPDATE Inventory SET VmId = " + set + (first_copy ? " WHERE Iid <= ?" : " WHERE Iid > ?"),
        std::vector<Arg>{old_copy.back()}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.VmId.String + "/" + c.params.DatacenterName.String);
    hide(false, true);
    ASSERT_OK(Q().InventoryMarkDeleted(kBg, c.params));
    hide(false, false);
    hide(true, true);
    auto got = Q().InventoryMarkDeletedIids(kBg, c.params);
    hide(true, false);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<int64_t> want;
    for (const std::size_t i : c.stamped) want.push_back(new_copy[i]);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(deletions(new_copy), deletions(old_copy));
  }
  EXPECT_EQ(deletions(new_copy), (std::vector<NullableInt64>{I(2000), I(3000), {}, I(2000), {}}));

  Recorder rec;
  (void)New(&rec).GetInventoryVmId(kBg, {});
  (void)New(&rec).InventoryMarkDeleted(kBg, {});
  (void)New(&rec).InventoryMarkDeletedIids(kBg, {});
  ASSERT_EQ(rec.texts.size(), 3u);
  for (const std::string& text : rec.texts) {
    const bool update = text.find("UPDATE") != std::string::npos;
    const auto steps =
        update ? plan(text, {int64_t{1}, std::string_view("vm-1"), std::string_view("DC")},
                      "Inventory")
               : plan(text, {std::string_view("vm-1"), std::string_view("DC")}, "Inventory");
    ASSERT_EQ(steps.size(), 1u) << text;
    EXPECT_NE(steps[0].find("INDEX InventoryVm (VmId=? AND Datacenter=?)"), std::string::npos)
        << steps[0];
  }
}

// Every column as given, NULLs as NULL (not zero or an empty text), and each entry its own "Lid".
TEST_F(QueriesTest, CreateLedgerEntryStoresEveryColumnAsGiven) {
  migratePelorn();
  const CreateLedgerEntryParams full{1'800'000'000,
                                     "modify",
                                     I(1'726'000'500),
                                     S("c-3"),
                                     S("https://vc"),
                                     S("100"),
                                     S("7"),
                                     S("vm-1"),
                                     S("VSPHERE.LOCAL\\admin"),
                                     I(4),
                                     I(2),
                                     I(9),
                                     S("reconcile")};
  auto got = Q().CreateLedgerEntry(kBg, full);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Ledger want{
      1,        1'800'000'000, "modify",  I(1'726'000'500),          S("c-3"), S("https://vc"),
      S("100"), S("7"),        S("vm-1"), S("VSPHERE.LOCAL\\admin"), I(4),     I(2),
      I(9),     S("reconcile")};
  EXPECT_EQ(*got, want);

  CreateLedgerEntryParams bare;
  bare.RecordedTime = 0;
  bare.Kind = "";
  bare.EventKey = S("");
  got = Q().CreateLedgerEntry(kBg, bare);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Lid, 2);
  EXPECT_EQ(Types("Ledger", "Lid", got->Lid),
            (std::vector<std::string>{"integer", "integer", "text", "null", "null", "null", "text",
                                      "null", "null", "null", "null", "null", "null", "null"}));
}

TEST_F(QueriesTest, UpdateEventsProcessedOnAMissingRowChangesNothing) {
  CreateEventParams p;
  p.CloudId = "c";
  p.Source = "vc";
  p.ChainId = "1";
  p.EventTime = I(10);
  auto e = Q().CreateEvent(kBg, p);
  ASSERT_TRUE(e.has_value());
  // No row has this Eid, yet the call succeeds; the listing that follows proves the one stored
  // event was not marked instead.
  ASSERT_OK(Q().UpdateEventsProcessed(kBg, e->Eid + 100));
  auto listed = Q().ListUnprocessedEvents(kBg, I(0));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_OK(Q().UpdateEventsProcessed(kBg, e->Eid));
  // The same listing that returned the event is now empty, so the mark took effect as soon as the
  // call returned.
  listed = Q().ListUnprocessedEvents(kBg, I(0));
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

// Page after page from the end of the last one gives what ListUnprocessedEvents gives, each row
// once, also across a long run of equal times; rows stored after LastEventId are left for later.
// Each page is a seek on the pending index of the service's own set, never a scan of "Events".
TEST_F(QueriesTest, PagesGiveEveryPendingEventOnce) {
  migratePelorn();
  // Starting from an empty table, t5-0 to t5-6 get Eids 1 to 7 and t5-7 to t5-9 get 13 to 15, with
  // other events in between. The run of equal times therefore has a gap in its ids, which paging
  // by Eid must step over.
  for (int i = 0; i < 7; ++i) addEvent("t5-" + std::to_string(i), I(5));
  addEvent("t9", I(9));
  addEvent("t3", I(3));
  addEvent("processed", I(5), true);
  addEvent("null-time", {});
  addEvent("old", I(1));
  for (int i = 7; i < 10; ++i) addEvent("t5-" + std::to_string(i), I(5));

  // Must be read before the next insert: it is the upper bound that holds the set of rows still
  // while pages are fetched. Here it is 15, and the event added next gets 16. Its time 6 would put
  // it between "t5-9" and "t9", in the middle of the pages.
  auto last = Q().LastEventId(kBg);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  addEvent("stored-during-the-run", I(6));

  auto all = Q().ListUnprocessedEvents(kBg, I(2));
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> want;
  for (const auto& e : *all) {
    // ListUnprocessedEvents has no upper bound on Eid, so the row stored after `last` is filtered
    // out here.
    if (e.Eid <= *last) want.push_back(e.CloudId);
  }
  // "t3", ten events at time 5 and "t9". "old" lies before the cut-off of 2.
  ASSERT_EQ(want.size(), 12u);
  // Size 5 gives pages of 5, 5 and 2 rows; size 12 fits all in one full page, so the end is seen
  // only from an empty next page; 500 is larger than the whole set.
  for (const int64_t size : {1, 2, 3, 5, 12, 500}) {
    SCOPED_TRACE(size);
    // The start position is time 2 with the largest possible Eid, so no row at time 2 can come
    // after it. That makes the first page begin strictly after the cut-off, as in
    // ListUnprocessedEvents.
    ListUnprocessedEventsPageParams page{I(2), std::numeric_limits<int64_t>::max(), *last, size};
    std::vector<std::string> got;
    // Size 1 needs 13 calls, the last one empty. The limit of 100 ends the loop if the position
    // ever stops advancing; the comparison below then fails.
    for (int pages = 0; pages < 100; ++pages) {
      auto rows = Q().ListUnprocessedEventsPage(kBg, page);
      ASSERT_TRUE(rows.has_value()) << rows.error().Text();
      ASSERT_LE(static_cast<int64_t>(rows->size()), size);
      if (rows->empty()) break;
      for (const auto& e : *rows) got.push_back(e.CloudId);
      // Both parts of the position are needed, because a page can end inside the run of equal
      // times. With size 3 the first page is t3, t5-0, t5-1, and the next starts after time 5 and
      // Eid 2, at t5-2. Time alone would skip the rest of that run.
      page.AfterEventTime = rows->back().EventTime;
      page.AfterEid = rows->back().Eid;
    }
    EXPECT_EQ(got, want);
  }
  // A NULL start time compares as true with nothing, so the page is empty even though the Eid
  // bound and the limit would allow rows.
  auto none = Q().ListUnprocessedEventsPage(kBg, {{}, 0, *last + 10, 10});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty()) << "no cut-off, no events";

  // The statement's own text, taken from a DBTX that only records it, explained by SQLite.
  Recorder rec;
  (void)New(&rec).ListUnprocessedEventsPage(kBg, {});
  ASSERT_EQ(rec.texts.size(), 1u);
  // The local variable hides the member function of the same name, hence this->. The arguments
  // stand for time, Eid, upper Eid and limit.
  const auto plan = this->plan(
      rec.texts[0], std::vector<Arg>{int64_t{5}, int64_t{3}, int64_t{100}, int64_t{10}}, "Events");
  // Two steps read the table: first the rest of the events at the position's own time, bounded by
  // Eid on both sides, then those with later times. SQLite prints Eid as rowid because it is the
  // integer primary key.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_NE(plan[0].find("USING INDEX EventsPending (EventTime=? AND rowid>? AND rowid<?)"),
            std::string::npos)
      << plan[0];
  EXPECT_NE(plan[1].find("USING INDEX EventsPending (EventTime>?)"), std::string::npos) << plan[1];
}

// A sweep stamps one row by its id only while it is live, and compares the rows of the texts
// that live rows carry.
TEST_F(QueriesTest, StampByIidTakesOnlyALiveRowAndLiveVcentersAreEachTextOnce) {
  migratePelorn();
  std::vector<int64_t> iids;
  for (const char* vcenter : {"vc", "vc", "https://vc/sdk", "gone"}) {
    CreateInventoryParams p;
    p.Name = "vm";
    p.Vcenter = vcenter;
    auto got = Q().CreateInventory(kBg, p);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    iids.push_back(got->Iid);
  }
  auto stamped = Q().InventoryMarkDeletedIid(kBg, {.DeletionTime = 50, .Iid = iids[3]});
  ASSERT_TRUE(stamped.has_value()) << stamped.error().Text();
  EXPECT_EQ(stamped->DeletionTime, I(50));
  auto again = Q().InventoryMarkDeletedIid(kBg, {.DeletionTime = 60, .Iid = iids[3]});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kNoRows));

  auto texts = Q().ListLiveVcenters(kBg);
  ASSERT_TRUE(texts.has_value()) << texts.error().Text();
  std::sort(texts->begin(), texts->end());
  EXPECT_EQ(*texts, (std::vector<std::string>{"https://vc/sdk", "vc"}));
}

// The live row is the oldest one of that vCenter's VM without a deletion time, found by a seek on
// the live-row index of the service's own set.
TEST_F(QueriesTest, LiveInventoryIsTheOldestUndeletedRowOfItsVcenter) {
  migratePelorn();
  // Differs from AddInventory in choosing the vCenter and leaving the datacenter NULL.
  const auto add = [&](std::string vcenter, std::string vm_id) {
    CreateInventoryParams p;
    p.Name = "vm";
    p.Vcenter = std::move(vcenter);
    p.VmId = S(std::move(vm_id));
    auto got = Q().CreateInventory(kBg, p);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(Inventory{}).Iid;
  };
  const int64_t deleted = add("vc", "vm-1");
  // Stamped by Iid with plain SQL, since InventoryMarkDeleted selects by VM id and datacenter, and
  // the NULL datacenter of these rows would match nothing.
  ASSERT_OK(db_->DB().ExecContext(kBg, "UPDATE Inventory SET DeletionTime = 100 WHERE Iid = ?",
                                  std::vector<Arg>{deleted}));
  // The oldest row is deleted, so this second one must win over the third, which is also undeleted
  // but younger.
  const int64_t live = add("vc", "vm-1");
  add("vc", "vm-1");
  const int64_t other = add("vc2", "vm-1");
  const struct {
    std::string vcenter;
    NullableString vm_id;
    int64_t iid;  // 0: none
  } cases[] = {
      {"vc", S("vm-1"), live}, {"vc2", S("vm-1"), other}, {"vc", S("vm-2"), 0}, {"vc", {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vcenter + "/" + c.vm_id.String);
    auto row = Q().GetLiveInventory(kBg, {c.vcenter, c.vm_id});
    // Covers both an unknown VM and a NULL VM id; the two give the same kNoRows.
    if (c.iid == 0) {
      ASSERT_FALSE(row.has_value());
      EXPECT_TRUE(row.error().Is(kNoRows));
    } else {
      ASSERT_TRUE(row.has_value()) << row.error().Text();
      EXPECT_EQ(row->Iid, c.iid);
    }
  }

  Recorder rec;
  (void)New(&rec).GetLiveInventory(kBg, {});
  const auto steps =
      plan(rec.texts.at(0), {std::string_view("vc"), std::string_view("vm-1")}, "Inventory");
  // One step for the table means a single seek with both keys, not a seek on one key followed by
  // another read.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_NE(steps[0].find("USING INDEX InventoryLive (Vcenter=? AND VmId=?)"), std::string::npos)
      << steps[0];
}

// Pages of given-up events: the unprocessed ones at or before the cut-off, oldest first, each
// stamped once and then counted; processed ones, later ones and NULL times are left alone. The
// page is a seek on the not-given-up part of its index, the count reads the given-up part.
TEST_F(QueriesTest, AgedOutPagesStampEachEventOnce) {
  migratePelorn();
  // Stored out of time order, with t2 between the events at time 1, so the pages below show
  // sorting by time first and by Eid within equal times.
  addEvent("t1-a", I(1));
  addEvent("t2", I(2));
  addEvent("t1-b", I(1));
  addEvent("t1-c", I(1));
  addEvent("t1-processed", I(1), true);
  addEvent("t3-after", I(3));
  addEvent("null-time", {});

  const auto names = [](const std::vector<Events>& rows) {
    std::vector<std::string> got;
    for (const auto& e : rows) got.push_back(e.CloudId);
    return got;
  };
  // The cut-off is inclusive, which "t2" at time 2 shows. The same parameters serve for each page
  // without a position to carry forward, because stamped rows drop out of the next selection.
  const MarkEventsAgedOutParams page{.AgedOutTime = 500, .Cutoff = 2, .Limit = 2};
  // Four events qualify. The first page stamps t1-a and t1-b, the second t1-c and t2, and the
  // third finds none left, which is how a caller knows it is done.
  const std::vector<std::vector<std::string>> want = {{"t1-a", "t1-b"}, {"t1-c", "t2"}, {}};
  for (const auto& w : want) {
    auto rows = Q().MarkEventsAgedOut(kBg, page);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_EQ(names(*rows), w);
  }
  EXPECT_EQ(number("SELECT count(*) FROM Events WHERE AgedOutTime = 500"), 4);
  // The single processed row is "t1-processed", marked by addEvent; being given up is recorded in
  // AgedOutTime alone.
  EXPECT_EQ(number("SELECT count(*) FROM Events WHERE Processed <> 0"), 1)
      << "Processed is not touched";
  auto count = Q().CountAgedOutEvents(kBg);
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 4);

  Recorder rec;
  (void)New(&rec).MarkEventsAgedOut(kBg, {});
  (void)New(&rec).CountAgedOutEvents(kBg);
  ASSERT_EQ(rec.texts.size(), 2u);
  // The arguments only fill the three placeholders; explaining the text stamps nothing.
  const auto mark = plan(rec.texts[0], {int64_t{1}, int64_t{2}, int64_t{3}}, "Events");
  ASSERT_EQ(mark.size(), 2u);
  // The first step updates the chosen rows by primary key, the second is the selection that
  // chooses them. SQLite prints <? for an inclusive bound as well, so the inclusive cut-off is
  // proved by the pages above and not by this plan.
  EXPECT_NE(mark[0].find("USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << mark[0];
  EXPECT_NE(mark[1].find("USING INDEX EventsAgedOut (AgedOutTime=? AND EventTime<?)"),
            std::string::npos)
      << mark[1];
  const auto counted = plan(rec.texts[1], {}, "Events");
  ASSERT_EQ(counted.size(), 1u);
  // Matched from the index name on, so the check holds whether or not SQLite reports the index as
  // covering.
  EXPECT_NE(counted[0].find("EventsAgedOut (AgedOutTime>?)"), std::string::npos) << counted[0];
}

// The pending events are those the job still tries: neither processed nor given up. Their count
// and oldest time come from the not-given-up part of "EventsAgedOut", never from the table.
TEST_F(QueriesTest, PendingEventsAreTheOnesStillTried) {
  migratePelorn();
  auto none = Q().CountPendingEvents(kBg);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, (PendingEvents{0, {}}));

  addEvent("given-up", I(1));
  addEvent("processed", I(2), true);
  addEvent("null-time", {});
  addEvent("t5", I(5));
  addEvent("t4", I(4));
  ASSERT_OK(Q().MarkEventsAgedOut(kBg, {.AgedOutTime = 9, .Cutoff = 1, .Limit = 10}));
  auto pending = Q().CountPendingEvents(kBg);
  ASSERT_TRUE(pending.has_value()) << pending.error().Text();
  EXPECT_EQ(*pending, (PendingEvents{3, I(4)}));

  Recorder rec;
  (void)New(&rec).CountPendingEvents(kBg);
  ASSERT_EQ(rec.texts.size(), 1u);
  const auto steps = plan(rec.texts[0], {}, "Events");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_NE(steps[0].find("USING INDEX EventsAgedOut (AgedOutTime=?)"), std::string::npos)
      << steps[0];
}

// CreateEventOnce stores and returns exactly what CreateEvent would, unless a row with the same
// source and id is there; GetEventByDelivery finds the first of those, also when a database from
// before holds several. Both are one seek in "EventsDelivery".
TEST_F(QueriesTest, CreateEventOnceStoresOnePerSourceAndId) {
  migratePelorn();
  const CreateEventParams& p = kEventParams;
  auto first = Q().CreateEventOnce(kBg, p);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, kEventRow);  // what CreateEvent returns for the same params

  // Varies only the two identifying members and the ChainId. The changed ChainId would expose a
  // comparison that looked at more than source and id, and it marks rows stored by the cases
  // below.
  const auto with = [&](std::string source, std::string id) {
    CreateEventParams q = p;
    q.Source = std::move(source);
    q.CloudId = std::move(id);
    q.ChainId = "8";  // the rest of the event plays no part
    return q;
  };
  // The order matters: "the other source again" is refused only because "another source" stored
  // that pair three rounds earlier. The swapped pair checks that the two values are compared
  // column by column, and "C-2" that letter case counts.
  const struct {
    std::string_view name;
    CreateEventParams params;
    bool stored;
  } cases[] = {
      {"same source and id", with("https://vc", "c-2"), false},
      {"another id", with("https://vc", "c-3"), true},
      {"another source", with("https://vc2", "c-2"), true},
      {"id in other letter case", with("https://vc", "C-2"), true},
      {"source and id swapped", with("c-2", "https://vc"), true},
      {"the other source again", with("https://vc2", "c-2"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the insert, as the reference for both outcomes: a stored event takes the next
    // Eid, a refused one leaves the highest Eid as it was.
    auto last = Q().LastEventId(kBg);
    ASSERT_TRUE(last.has_value());
    auto got = Q().CreateEventOnce(kBg, c.params);
    if (c.stored) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Eid, *last + 1);
      EXPECT_EQ(got->ChainId, "8");
    } else {
      // A refused duplicate comes back as kNoRows, not as a stored row, so callers have to tell
      // this outcome from a real failure.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(kNoRows)) << got.error().Text();
      EXPECT_EQ(Q().LastEventId(kBg).value_or(-1), *last);
    }
  }

  // Stored twice before the check: the lower "Eid" is the first.
  ASSERT_OK(Q().CreateEvent(kBg, with("https://vc", "c-2")));
  // The plain CreateEvent just above succeeded with a pair already present, so uniqueness comes
  // from the CreateEventOnce statement and not from a constraint on the table.
  auto found = Q().GetEventByDelivery(kBg, {"https://vc", "c-2"});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, *first);
  ASSERT_OK(Q().UpdateEventsProcessed(kBg, first->Eid));
  // The found row shows its current state, here Processed 1. If the lookup failed, the default
  // record would give 0 and the check would fail too.
  EXPECT_EQ(Q().GetEventByDelivery(kBg, {"https://vc", "c-2"}).value_or(Events{}).Processed, 1);
  auto none = Q().GetEventByDelivery(kBg, {"https://vc", "c-9"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kNoRows));

  // The texts, taken from a DBTX that only records them, explained by SQLite.
  Recorder rec;
  (void)New(&rec).CreateEventOnce(kBg, p);
  (void)New(&rec).GetEventByDelivery(kBg, {});
  ASSERT_EQ(rec.texts.size(), 2u);
  for (const std::string& text : rec.texts) {
    // The placeholder count must fit the statement: the insert goes up to ?12 and gets twelve
    // arguments, the lookup gets two. The empty table name keeps all steps, so sorting steps,
    // which do not name the table, are seen as well.
    const std::vector<std::string> steps = plan(
        text,
        std::vector<Arg>(text.find("?12") != std::string::npos ? 12 : 2, std::string_view("x")),
        "");
    std::string all;
    for (const std::string& d : steps) all += d + "\n";
    EXPECT_NE(all.find("INDEX EventsDelivery (Source=? AND CloudId=?)"), std::string::npos) << all;
    // A scan would make the cost of each delivery grow with the table, and a temporary B-tree
    // would mean SQLite sorts the matches to find the first one.
    EXPECT_EQ(all.find("SCAN Events"), std::string::npos) << all;
    EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
  }
}

// The inserts return their row; they must still run to completion, or SQLite never checkpoints
// and the write-ahead log grows with every event.
TEST_F(QueriesTest, WriteAheadLogStaysBoundedUnderInserts) {
  // The long id makes the rows bulky, but the page count matters more: each insert commits by
  // itself and writes at least one whole page to the log. At 4 KiB a page, 6000 inserts add about
  // 23 MiB if nothing is checkpointed, well above the 12 MiB limit checked at the end.
  CreateEventParams p;
  p.CloudId = std::string(200, 'c');
  p.Source = "src";
  p.ChainId = "1";
  for (int i = 0; i < 6000; ++i) ASSERT_OK(Q().CreateEvent(kBg, p));
  // The automatic checkpoint keeps the log near 1000 pages (about 4 MiB); without it these
  // inserts leave well over 20 MiB.
  EXPECT_LT(std::filesystem::file_size(path_ + "-wal"), 12u << 20);
}

TEST_F(QueriesTest, StatementTextsStartWithTheirNameLine) {
  Recorder rec;
  Queries q = New(&rec);
  (void)q.CreateEvent(kBg, {});
  (void)q.CreateInventory(kBg, {});
  (void)q.CreateUpdate(kBg, {});
  (void)q.GetInventoryVmId(kBg, {});
  (void)q.InventoryMarkDeleted(kBg, {});
  (void)q.ListUnprocessedEvents(kBg, {});
  (void)q.UpdateEventsProcessed(kBg, 1);
  (void)q.ListUnprocessedEventsPage(kBg, {});
  (void)q.LastEventId(kBg);
  (void)q.GetLiveInventory(kBg, {});
  (void)q.MarkEventsAgedOut(kBg, {});
  (void)q.CountAgedOutEvents(kBg);
  (void)q.CreateEventOnce(kBg, {});
  (void)q.GetEventByDelivery(kBg, {});
  (void)q.InventoryMarkDeletedIids(kBg, {});
  (void)q.CreateLedgerEntry(kBg, {});
  (void)q.CountPendingEvents(kBg);
  (void)q.InventoryMarkDeletedIid(kBg, {});
  (void)q.ListLiveVcenters(kBg);
  const std::vector<std::string> heads = {
      "-- name: CreateEvent :one\n",
      "-- name: CreateInventory :one\n",
      "-- name: CreateUpdate :one\n",
      "-- name: GetInventoryVmId :one\n",
      "-- name: InventoryMarkDeleted :exec\n",
      "-- name: ListUnprocessedEvents :many\n",
      "-- name: UpdateEventsProcessed :exec\n",
      "-- name: ListUnprocessedEventsPage :many\n",
      "-- name: LastEventId :one\n",
      "-- name: GetLiveInventory :one\n",
      "-- name: MarkEventsAgedOut :many\n",
      "-- name: CountAgedOutEvents :one\n",
      "-- name: CreateEventOnce :one\n",
      "-- name: GetEventByDelivery :one\n",
      "-- name: InventoryMarkDeletedIids :many\n",
      "-- name: CreateLedgerEntry :one\n",
      "-- name: CountPendingEvents :one\n",
      "-- name: InventoryMarkDeletedIid :one\n",
      "-- name: ListLiveVcenters :many\n",
  };
  ASSERT_EQ(rec.texts.size(), heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_TRUE(rec.texts[i].starts_with(heads[i])) << rec.texts[i];
  }
}

// These helpers treat an empty text and any number not above zero as absent. They suit values
// where 0 means unknown; a zero that must be stored has to be built as a set member, as I(0) does.
TEST(Nullable, FromPlainValues) {
  EXPECT_EQ(StringOrNull(""), NullableString{});
  EXPECT_EQ(StringOrNull("x"), S("x"));
  // The braces fix the type as int64_t, so the integer form is chosen here and the floating-point
  // form for 0.0 and 0.5 below.
  EXPECT_EQ(PositiveOrNull(int64_t{0}), NullableInt64{});
  EXPECT_EQ(PositiveOrNull(int64_t{-5}), NullableInt64{});
  EXPECT_EQ(PositiveOrNull(int64_t{5}), I(5));
  EXPECT_EQ(PositiveOrNull(0.0), NullableFloat64{});
  EXPECT_EQ(PositiveOrNull(0.5), F(0.5));
}

}  // namespace
}  // namespace pelorn::queries
