/*
 * Checks the PostgreSQL side of the store by running the typed statements, and some raw SQL,
 * through a Runner on a real server. The fixture starts a server for each test, migrates it and
 * builds the runner on a single connection, so a test begins with no events or inventory and its
 * later statements see what its earlier ones stored. Tests of behaviour shared with SQLite also
 * open a SQLite database, send the same calls to both and compare the answers. The others cover
 * cut-offs, paging, null keys, contexts that are already done and errors from a row callback.
 * Literal row ids in the expected values hold because ids start at 1 on the fresh server.
 */
#include "db/pg/runner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/conn.h"
#include "db/database.h"
#include "db/local.h"
#include "db/migrate.h"
#include "db/migration_files.h"
#include "db/pg/migrate.h"
#include "db/queries/queries.h"
#include "db/query_samples.h"
#include "inventory/as_of.h"
#include "inventory/items.h"
#include "inventory/paging.h"
#include "inventory/params.h"
#include "inventory/summary.h"
#include "log/logger.h"
#include "pg_fixture.h"
#include "support/log_capture.h"

namespace pelorn::db::pg {
namespace {

using queries::Arg;
using queries::CreateChangeParams;
using queries::CreateEventParams;
using queries::CreateInventoryParams;
using queries::Events;
using queries::Inventory;
using queries::kNoRows;
using queries::NullableFloat64;
using queries::NullableInt64;
using queries::NullableString;
using queries::RowReader;

// For the calls that do not test cancellation or a deadline, and for checking the tables after a
// call whose own context was done.
const Context kBg = Context::Background();

using testing::F;
using testing::I;
using testing::kEventParams;
using testing::kEventRow;
using testing::S;

// Keeps the order of the rows, so a test that does not care about order has to sort the result
// itself.
std::vector<std::string> CloudIds(const std::vector<Events>& rows) {
  std::vector<std::string> out;
  for (const auto& e : rows) out.push_back(e.CloudId);
  return out;
}

// A server with both migration sets applied, and the typed statements over one connection.
class RunnerTest : public PgTest {
 protected:
  // The order matters: the base class starts the server and fills url_, the connection needs url_,
  // and the runner is built only once the tables exist.
  void SetUp() override {
    PgTest::SetUp();
    // A fatal assertion returns only from the function it is in, so a failure in the base SetUp
    // has to be looked for here. Without this, Connect would go on with a url_ that was not
    // filled.
    if (HasFatalFailure()) return;
    conn_ = Connect();
    // Connect reports its failure without ending the test and returns null; this stops the set-up
    // before the pointer is dereferenced below.
    ASSERT_NE(conn_, nullptr);
    log::PlainLogger quiet([](std::string_view) {});
    ASSERT_OK(Migrate(*conn_, quiet));
    // The runner works on the same connection that conn_ owns, so a test can look at the session
    // through conn_ after using the runner.
    runner_ = std::make_unique<Runner>(*conn_);
  }

  // Builds a new set of typed statements on each call, all over the same runner and connection.
  // What one call stores is there for the next, and nothing is kept in the returned object that a
  // test has to hold on to.
  queries::Queries Q() { return queries::New(runner_.get()); }

  // sqlite_: a migrated SQLite file beside the server, for the same calls on both backends.
  void OpenSqliteBeside() {
    auto opened = db::New(sqlite_logger_, sqlite_dir_.File("db.sqlite3"));
    // The assertions in this helper only leave the helper. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, since they dereference sqlite_ straight afterwards.
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    sqlite_ = std::move(*opened);
    log::PlainLogger quiet([](std::string_view) {});
    ASSERT_OK(db::MigrateUp(kBg, sqlite_->DB(), db::BuiltinMigrations(), "migrations", quiet));
    // The second set names its version table, where the call above leaves it to the default.
    ASSERT_OK(db::MigrateUp(kBg, sqlite_->DB(), db::PelornMigrations(), "migrations_pelorn", quiet,
                            db::kPelornVersionTable));
  }
  // sqlite_ is null in tests that did not call OpenSqliteBeside. The database is closed here,
  // while its directory still exists, and the result of closing is dropped, so it cannot fail a
  // test.
  void TearDown() override {
    if (sqlite_) (void)sqlite_->DB().Close();
    PgTest::TearDown();
  }
  // The order of these members counts. The logger's initializer uses sqlite_lines_, so that must
  // come first, and destruction runs backwards: the database goes before the logger it was given,
  // and the directory with its file goes last.
  testing::TempDir sqlite_dir_;
  testing::LogCapture sqlite_lines_;
  log::Logger sqlite_logger_{log::Level::kDebug, log::Logger::Format::kText,
                             sqlite_lines_.Writer()};
  std::unique_ptr<db::LocalDB> sqlite_;

  // An event of source "vc" at `time`, marked processed when asked.
  void AddEvent(std::string id, NullableInt64 time, bool processed = false) {
    CreateEventParams p;
    p.CloudId = std::move(id);
    p.Source = "vc";
    p.ChainId = "1";
    p.EventTime = time;
    auto e = Q().CreateEvent(kBg, p);
    // A failure here ends the helper but not the calling test, which goes on without this event.
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    // Marking is a second statement, on the Eid that the insert gave back.
    if (processed) ASSERT_OK(Q().UpdateEventsProcessed(kBg, e->Eid));
  }

  // Returns the new row's Iid. It reports failure with EXPECT because a fatal assertion cannot be
  // used in a function that returns a value; the caller then gets the Iid of a default Inventory
  // and carries on.
  int64_t AddInventory(std::string vcenter, NullableString vm_id, NullableString datacenter = {}) {
    CreateInventoryParams p;
    p.Name = "vm";
    p.Vcenter = std::move(vcenter);
    p.VmId = std::move(vm_id);
    p.Datacenter = std::move(datacenter);
    auto got = Q().CreateInventory(kBg, p);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(Inventory{}).Iid;
  }

  // Reads the column with plain SQL, so that a stamp is checked without relying on the typed
  // statements under test. Null means the row has no stamp; a failed query also leaves null, but
  // EXPECT_OK has then failed the test.
  NullableInt64 DeletionTime(int64_t iid) {
    NullableInt64 v;
    const Arg args[] = {iid};
    EXPECT_OK(runner_->QueryRowContext(kBg, "SELECT DeletionTime FROM Inventory WHERE Iid = ?",
                                       args, [&](RowReader& r) { r.Read(v); }));
    return v;
  }

  // Declared before runner_, so that it is destroyed after the runner that uses it.
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Runner> runner_;
};

// Whole rows are compared, not single fields, so a value that lands in the wrong column or loses
// its null shows up as a difference.
TEST_F(RunnerTest, EveryStatementRoundTripsItsValues) {
  auto e = Q().CreateEvent(kBg, kEventParams);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(*e, kEventRow);

  const CreateInventoryParams ip{
      "web",       "https://vc", S("vm-1"), S("99"), S("c-2"), I(1'726'000'000),
      S("Pool A"), {},           I(0),      S("DC"), S("CL"),  S("/DC/vm/web"),
      F(40.5),     I(2),         I(4096),   I(1),    I(1)};
  auto inv = Q().CreateInventory(kBg, ip);
  ASSERT_TRUE(inv.has_value()) << inv.error().Text();
  // Both lists are positional and their orders differ: I(0) is the ninth parameter but the
  // eighteenth value of the row. The row has two values more than the parameters, the id in front
  // and a null eighth value that the insert was not given.
  const Inventory want_i{
      1,    "web",       "https://vc", S("vm-1"), S("99"), S("c-2"),        I(1'726'000'000),
      {},   S("Pool A"), {},           S("DC"),   S("CL"), S("/DC/vm/web"), F(40.5),
      I(2), I(4096),     I(1),         I(0),      I(1)};
  EXPECT_EQ(*inv, want_i);
  // The lookup by VM id and datacenter must give the same row as the insert did, which checks that
  // reading it back later changes nothing.
  auto found = Q().GetInventoryVmId(kBg, {S("vm-1"), S("DC")});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, want_i);

  const queries::CreateUpdateParams up{
      I(inv->Iid), S("100"), S("c-3"), I(1'726'000'500), "diskchange", I(4), I(8192), {}, F(80)};
  auto u = Q().CreateUpdate(kBg, up);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  // Here too the order changes: the second and third parameters, "100" and "c-3", come back near
  // the end of the row, and the null among the parameters stays null.
  EXPECT_EQ(*u, (queries::Updates{1,
                                  I(inv->Iid),
                                  I(1'726'000'500),
                                  "diskchange",
                                  I(4),
                                  I(8192),
                                  {},
                                  S("100"),
                                  S("c-3"),
                                  F(80)}));

  const queries::CreateLedgerEntryParams full{1'800'000'000,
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
  auto l = Q().CreateLedgerEntry(kBg, full);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(*l, (queries::Ledger{1, 1'800'000'000, "modify", I(1'726'000'500), S("c-3"),
                                 S("https://vc"), S("100"), S("7"), S("vm-1"),
                                 S("VSPHERE.LOCAL\\admin"), I(4), I(2), I(9), S("reconcile")}));
  // The opposite of the full entry above: only the key is set, and the fields left at their
  // defaults must come back as the same defaults. Lid is 2 because this is the second entry in the
  // table.
  queries::CreateLedgerEntryParams bare;
  bare.EventKey = S("");
  l = Q().CreateLedgerEntry(kBg, bare);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  queries::Ledger want_bare;
  want_bare.Lid = 2;
  want_bare.EventKey = S("");
  EXPECT_EQ(*l, want_bare);

  const queries::CreateDeliveryParams d{"/api/event", "https://vc", "c-2", 202, "{\"ok\":1}", 77};
  ASSERT_OK(Q().CreateDelivery(kBg, d));
  auto got = Q().GetDelivery(kBg, {"/api/event", "https://vc", "c-2"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got,
            (queries::Deliveries{1, "/api/event", "https://vc", "c-2", 202, "{\"ok\":1}", 77}));
  EXPECT_FALSE(Q().CreateDelivery(kBg, d).has_value()) << "the key is stored already";
  // Only the last part of the key differs from the stored delivery. The lookup must end in
  // kNoRows, which also shows that the insert refused just before left the connection usable.
  auto miss = Q().GetDelivery(kBg, {"/api/event", "https://vc", "c-3"});
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().Is(kNoRows));
}

// Events come back when they are unprocessed and their time is strictly after the cut-off. An
// event without a time is in none of the results, whatever the cut-off.
TEST_F(RunnerTest, ListUnprocessedEventsCutOff) {
  AddEvent("null-time", {});
  AddEvent("late", I(300));
  AddEvent("at-cut", I(100));
  AddEvent("processed", I(200), true);
  AddEvent("just-after", I(101));
  AddEvent("same-time", I(300));
  AddEvent("old", I(50));
  // With the cut at 100, "at-cut" (100) is left out and "just-after" (101) is in; "processed"
  // (200) is past the cut but already done. At 300 both events of time 300 drop out, and a null
  // cut gives no events rather than all of them.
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
    // Equal times come in no particular order on PostgreSQL: the SQLite test's order is the
    // rowid's, which nothing in the statement asks for.
    auto ids = CloudIds(*got);
    auto want = c.want;
    // Sorting both sides drops the order but keeps repeats, so an event that is returned twice or
    // missed still fails the comparison.
    std::sort(ids.begin(), ids.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
  }
}

// Ten events share time 5, so small pages have to break inside a run of equal times, where only
// the Eid tells the rows apart. The run is stored in two parts, with other events between them,
// giving Eids 1 to 7 and 13 to 15.
TEST_F(RunnerTest, PagesGiveEveryPendingEventOnce) {
  for (int i = 0; i < 7; ++i) AddEvent("t5-" + std::to_string(i), I(5));
  AddEvent("t9", I(9));
  AddEvent("t3", I(3));
  AddEvent("processed", I(5), true);
  AddEvent("null-time", {});
  AddEvent("old", I(1));
  for (int i = 7; i < 10; ++i) AddEvent("t5-" + std::to_string(i), I(5));
  // The highest Eid at this moment is the upper bound for the pages below. The event stored next
  // has time 6, well inside the range, but a higher Eid, so it must not appear.
  auto last = Q().LastEventId(kBg);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  AddEvent("stored-during-the-run", I(6));

  // In ("EventTime", "Eid") order, which the page statement does ask for.
  const std::vector<std::string> want = {"t3",   "t5-0", "t5-1", "t5-2", "t5-3", "t5-4",
                                         "t5-5", "t5-6", "t5-7", "t5-8", "t5-9", "t9"};
  // 12 is exactly the number of wanted events: the first page is full and it takes an empty second
  // one to end the loop. 500 fits everything on one page with room to spare, and 1 breaks between
  // all the equal times.
  for (const int64_t size : {1, 2, 3, 5, 12, 500}) {
    SCOPED_TRACE(size);
    // The cursor starts at the cut-off time paired with the highest possible Eid. No pair with
    // time 2 can come after that, so the cut-off itself is excluded and the first page begins with
    // later times.
    queries::ListUnprocessedEventsPageParams page{I(2), std::numeric_limits<int64_t>::max(), *last,
                                                  size};
    std::vector<std::string> got;
    // The bound keeps a cursor that does not move on from looping for ever; the repeated rows then
    // fail the comparison. The longest proper run is 13 pages, twelve of one event and an empty
    // one.
    for (int pages = 0; pages < 100; ++pages) {
      auto rows = Q().ListUnprocessedEventsPage(kBg, page);
      ASSERT_TRUE(rows.has_value()) << rows.error().Text();
      ASSERT_LE(static_cast<int64_t>(rows->size()), size);
      if (rows->empty()) break;
      for (const auto& e : *rows) got.push_back(e.CloudId);
      // Time and Eid have to move together. With size 3 the first page is t3, t5-0, t5-1, so the
      // next starts after time 5 and Eid 2, giving t5-2 to t5-4. Moving the time alone would skip
      // the rest of the events at 5.
      page.AfterEventTime = rows->back().EventTime;
      page.AfterEid = rows->back().Eid;
    }
    EXPECT_EQ(got, want);
  }
  // The upper bound is beyond every stored Eid here, so it is the null start time alone that
  // leaves the page empty.
  auto none = Q().ListUnprocessedEventsPage(kBg, {{}, 0, *last + 10, 10});
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty()) << "no cut-off, no events";
}

// Given up in pages, counted, and the pending ones counted overall and for one VM.
TEST_F(RunnerTest, AgedOutAndPendingEvents) {
  // With no events the count is 0 and the time is null.
  auto none = Q().CountPendingEvents(kBg);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, (queries::PendingEvents{0, {}}));

  AddEvent("t1-a", I(1));
  AddEvent("t2", I(2));
  AddEvent("t1-b", I(1));
  AddEvent("t1-c", I(1));
  AddEvent("t1-processed", I(1), true);
  AddEvent("t3-after", I(3));
  AddEvent("null-time", {});
  // The same parameters serve for each page: rows that were marked no longer match, so the next
  // call moves on by itself. The cut-off is inclusive, as "t2" at time 2 is marked, and rows go by
  // time and then Eid: "t1-c" comes before "t2" though it was stored later.
  const queries::MarkEventsAgedOutParams page{.AgedOutTime = 500, .Cutoff = 2, .Limit = 2};
  for (const auto& w :
       std::vector<std::vector<std::string>>{{"t1-a", "t1-b"}, {"t1-c", "t2"}, {}}) {
    auto rows = Q().MarkEventsAgedOut(kBg, page);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_EQ(CloudIds(*rows), w);
  }
  auto aged = Q().CountAgedOutEvents(kBg);
  ASSERT_TRUE(aged.has_value()) << aged.error().Text();
  EXPECT_EQ(*aged, 4);
  auto pending = Q().CountPendingEvents(kBg);
  ASSERT_TRUE(pending.has_value()) << pending.error().Text();
  // Left pending are "t3-after" and "null-time". An event without a time is counted but gives no
  // time, so the time reported is 3. The processed event and the four given up are not counted.
  EXPECT_EQ(*pending, (queries::PendingEvents{2, I(3)}));

  // Two events that differ only in their id, stored after the marking above, so they are still
  // pending when counted for their VM.
  CreateEventParams of_vm = kEventParams;
  ASSERT_OK(Q().CreateEvent(kBg, of_vm));
  of_vm.CloudId = "c-3";
  ASSERT_OK(Q().CreateEvent(kBg, of_vm));
  // Both the vCenter and the VM id must match. The events stored earlier have source "vc" but no
  // VM id, so "vc" with "vm-1" finds none, and a null VM id does not match those events either.
  const struct {
    queries::GetLiveInventoryParams vm;
    int64_t want;
  } cases[] = {{{"https://vc", S("vm-1")}, 2},
               {{"https://vc", S("vm-2")}, 0},
               {{"vc", S("vm-1")}, 0},
               {{"https://vc", {}}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm.Vcenter + "/" + c.vm.VmId.String);
    auto n = Q().CountPendingEventsOfVm(kBg, c.vm);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.want);
  }
}

// The pair of source and id decides whether an event is new. A repeat is not stored and is
// reported as kNoRows, so a caller can tell it from a real failure.
TEST_F(RunnerTest, CreateEventOnceStoresOnePerSourceAndId) {
  auto first = Q().CreateEventOnce(kBg, kEventParams);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, kEventRow);
  // Gives the copy another chain id and no time. A repeat must be refused although these fields
  // differ, and a stored row can be recognised as the new one.
  const auto with = [&](std::string source, std::string id) {
    CreateEventParams q = kEventParams;
    q.Source = std::move(source);
    q.CloudId = std::move(id);
    q.ChainId = "8";
    q.EventTime = {};
    return q;
  };
  // The cases run in order over one table: the last is refused only because the third stored the
  // same pair. Letter case counts, and source and id are not interchangeable.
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
    auto last = Q().LastEventId(kBg);
    ASSERT_TRUE(last.has_value()) << last.error().Text();
    auto got = Q().CreateEventOnce(kBg, c.params);
    if (c.stored) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // A refused event must not use up an id: the first case is refused, and the second still has
      // to get the very next Eid. A plain ON CONFLICT DO NOTHING on PostgreSQL would take a
      // sequence number even for the refused row and leave a gap here.
      EXPECT_EQ(got->Eid, *last + 1);
      EXPECT_EQ(got->ChainId, "8");
      EXPECT_EQ(got->EventTime, NullableInt64{});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(kNoRows)) << got.error().Text();
      // A failed query becomes -1, which cannot equal the last Eid, so it does not pass as
      // "unchanged".
      EXPECT_EQ(Q().LastEventId(kBg).value_or(-1), *last);
    }
  }
  // CreateEvent does not check for repeats, so two rows now share this source and id. The lookup
  // must give the earlier one, which differs from this one in chain id and time, and must still
  // find it once it is processed.
  ASSERT_OK(Q().CreateEvent(kBg, with("https://vc", "c-2")));
  auto found = Q().GetEventByDelivery(kBg, {"https://vc", "c-2"});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, *first);
  ASSERT_OK(Q().UpdateEventsProcessed(kBg, first->Eid));
  EXPECT_EQ(Q().GetEventByDelivery(kBg, {"https://vc", "c-2"}).value_or(Events{}).Processed, 1);
  auto none = Q().GetEventByDelivery(kBg, {"https://vc", "c-9"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kNoRows));
}

// The stamps by key and by id, the live-row lookup and the live vCenters.
TEST_F(RunnerTest, InventoryStampsAndLiveRows) {
  // a and b share VM id and datacenter on purpose, to show which one a lookup picks and that
  // stamping by key reaches both.
  const int64_t a = AddInventory("vc", S("vm-1"), S("DC"));
  const int64_t b = AddInventory("vc", S("vm-1"), S("DC"));
  const int64_t other = AddInventory("vc2", S("vm-1"), S("DC2"));
  const int64_t gone = AddInventory("https://vc/sdk", S("vm-9"));

  // A null in either part of the key finds nothing, as with "=" in SQL; it does not act as a
  // wildcard. The last two cases each have one part that no row with the other part carries.
  const queries::GetInventoryVmIdParams misses[] = {{{}, S("DC")},
                                                    {S("vm-1"), {}},
                                                    {{}, {}},
                                                    {S("vm-1"), S("datacenter-2")},
                                                    {S("vm-8"), S("DC")}};
  for (const auto& p : misses) {
    SCOPED_TRACE(p.VmId.String + "/" + p.DatacenterName.String);
    auto miss = Q().GetInventoryVmId(kBg, p);
    ASSERT_FALSE(miss.has_value());
    EXPECT_TRUE(miss.error().Is(kNoRows));
  }
  auto oldest = Q().GetInventoryVmId(kBg, {S("vm-1"), S("DC")});
  ASSERT_TRUE(oldest.has_value()) << oldest.error().Text();
  EXPECT_EQ(oldest->Iid, a);

  // Stamping by a key that matches no row succeeds without doing anything, for an unknown VM as
  // well as for null keys.
  ASSERT_OK(Q().InventoryMarkDeleted(kBg, {I(1000), S("vm-404"), S("DC")}));
  ASSERT_OK(Q().InventoryMarkDeleted(kBg, {I(3000), {}, {}}));
  ASSERT_OK(Q().InventoryMarkDeleted(kBg, {I(1000), S("vm-1"), S("DC")}));
  // Stamping by key overwrites: a and b already carry 1000, yet both are returned and end up with
  // 2000. The row in the other datacenter stays unstamped although its VM id is the same.
  auto iids = Q().InventoryMarkDeletedIids(kBg, {I(2000), S("vm-1"), S("DC")});
  ASSERT_TRUE(iids.has_value()) << iids.error().Text();
  EXPECT_EQ(*iids, (std::vector<int64_t>{a, b}));
  auto no_iids = Q().InventoryMarkDeletedIids(kBg, {I(2000), S("vm-1"), {}});
  ASSERT_TRUE(no_iids.has_value()) << no_iids.error().Text();
  EXPECT_TRUE(no_iids->empty());
  EXPECT_EQ(DeletionTime(a), I(2000));
  EXPECT_EQ(DeletionTime(b), I(2000));
  EXPECT_EQ(DeletionTime(other), NullableInt64{});

  auto stamped = Q().InventoryMarkDeletedIid(kBg, {.DeletionTime = 50, .Iid = gone});
  ASSERT_TRUE(stamped.has_value()) << stamped.error().Text();
  EXPECT_EQ(stamped->DeletionTime, I(50));
  EXPECT_EQ(stamped->Vcenter, "https://vc/sdk");
  // Stamping by id, unlike stamping by key, leaves an existing stamp alone: the second call finds
  // no unstamped row and gives kNoRows.
  auto again = Q().InventoryMarkDeletedIid(kBg, {.DeletionTime = 60, .Iid = gone});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kNoRows));

  // Two new live rows with the key of a and b, which are stamped by now. The lookup must pass over
  // the stamped ones and give the older of these two.
  const int64_t live = AddInventory("vc", S("vm-1"));
  AddInventory("vc", S("vm-1"));
  const struct {
    std::string vcenter;
    NullableString vm_id;
    int64_t iid;  // 0: none
  } cases[] = {
      {"vc", S("vm-1"), live}, {"vc2", S("vm-1"), other}, {"vc", S("vm-2"), 0}, {"vc", {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vcenter + "/" + c.vm_id.String);
    auto row = Q().GetLiveInventory(kBg, {c.vcenter, c.vm_id});
    if (c.iid == 0) {
      ASSERT_FALSE(row.has_value());
      EXPECT_TRUE(row.error().Is(kNoRows));
    } else {
      ASSERT_TRUE(row.has_value()) << row.error().Text();
      EXPECT_EQ(row->Iid, c.iid);
    }
  }
  auto texts = Q().ListLiveVcenters(kBg);
  ASSERT_TRUE(texts.has_value()) << texts.error().Text();
  std::sort(texts->begin(), texts->end());
  EXPECT_EQ(*texts, (std::vector<std::string>{"vc", "vc2"}));
}

// The old value is the given one, else the newest entry's at or before the time (the later
// "Cid" of equal times), else the row's; an entry that changes nothing is not stored. The same
// calls on SQLite give the same answers.
TEST_F(RunnerTest, CreateChangeUnlessSameAsOnSqlite) {
  ASSERT_NO_FATAL_FAILURE(OpenSqliteBeside());

  // No inventory row with id 7 exists in either database; the row's current value is passed to the
  // statement as an argument instead.
  const auto change = [](std::string field, int64_t time, NullableString old_value,
                         NullableString new_value) {
    CreateChangeParams p;
    p.InventoryId = 7;
    p.Field = std::move(field);
    p.ChangeTime = time;
    p.OldValue = std::move(old_value);
    p.NewValue = std::move(new_value);
    p.EventType = S("VmRenamedEvent");
    p.UserName = S("O'Brien \\ Ünïcode");
    p.RecordedTime = 99;
    return p;
  };
  // The cases build on each other. The first stores a to b at time 10, so at 11 "b" is no change.
  // At 12 the old value is b, and a second entry at 12 sees c, the one stored just before. At 5 no
  // entry is old enough, so the row's "a" counts and nothing changes.
  const struct {
    std::string_view name;
    CreateChangeParams params;
    NullableString row_value;
    // kNoRows means that nothing was stored. A null value is a different answer: the entry was
    // stored and had no old value, as in the last two cases. The last one shows that a null new
    // value is not taken as unchanged, even when the old value is null too.
    Result<NullableString> want;
  } cases[] = {
      {"the row's value", change("name", 10, {}, S("b")), S("a"), S("a")},
      {"the same again", change("name", 11, {}, S("b")), S("a"), kNoRows},
      {"the newest entry, not the row", change("name", 12, {}, S("c")), S("a"), S("b")},
      {"an entry before the others", change("name", 5, {}, S("a")), S("a"), kNoRows},
      {"an equal time, the later entry", change("name", 12, {}, S("d")), S("a"), S("c")},
      {"an old value given", change("name", 20, S("x"), S("d")), S("a"), S("x")},
      {"another field", change("power", 20, {}, S("poweredOn")), {}, NullableString{}},
      {"no new value", change("host", 20, {}, {}), {}, NullableString{}},
  };
  const queries::Queries on_pg = Q();
  const queries::Queries& on_sqlite = sqlite_->Queries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pg = on_pg.CreateChangeUnlessSame(kBg, c.params, c.row_value);
    auto lite = on_sqlite.CreateChangeUnlessSame(kBg, c.params, c.row_value);
    ASSERT_EQ(lite.has_value(), c.want.has_value()) << (lite ? "" : lite.error().Text());
    ASSERT_EQ(pg.has_value(), c.want.has_value()) << (pg ? "" : pg.error().Text());
    if (c.want) {
      EXPECT_EQ(*lite, *c.want);
      EXPECT_EQ(*pg, *c.want);
    } else {
      EXPECT_TRUE(lite.error().Is(kNoRows));
      EXPECT_TRUE(pg.error().Is(kNoRows));
    }
  }
}

// The read side's as-of statements, which lean on SQLite's bare columns and its comparisons as
// numbers: the summary and the count of the same rows, each grouping and filter at moments
// before, between and after the changes, give the same rows on both backends.
TEST_F(RunnerTest, SummaryAsOfAMomentAsOnSqlite) {
  ASSERT_NO_FATAL_FAILURE(OpenSqliteBeside());
  // Index 0 is PostgreSQL and 1 is SQLite; the comparisons below rely on both being filled by the
  // same calls in the same order.
  queries::DBTX* const backends[] = {runner_.get(), &sqlite_->DB()};

  for (queries::DBTX* db : backends) {
    const queries::Queries q = queries::New(db);
    const auto vm = [&](std::string name, NullableString dc, NullableString pool,
                        NullableInt64 power, NullableInt64 created, NullableFloat64 disk) {
      CreateInventoryParams p;
      p.Name = std::move(name);
      p.Vcenter = "vc";
      p.Datacenter = std::move(dc);
      p.Cluster = S("CL");
      p.Folder = S("/DC/vm");
      p.ResourcePool = std::move(pool);
      p.PowerState = power;
      p.CreationTime = created;
      p.ProvisionedDisk = disk;
      p.InitialVcpus = I(2);
      p.InitialRam = I(1536);
      auto row = q.CreateInventory(kBg, p);
      EXPECT_TRUE(row.has_value()) << row.error().Text();
      return row.value_or(Inventory{}).Iid;
    };
    const int64_t web = vm("web-1", S("DC"), S("Gold"), I(1), I(100), F(40.5));
    const int64_t db_vm = vm("DB-2", S("DC"), {}, I(0), I(150), {});
    // A row without datacenter, power state or creation time, so that groupings, filters and the
    // as-of condition all meet nulls.
    vm("batch", {}, S("Silver"), {}, {}, F(0.25));
    const int64_t gone = vm("old", S("DC2"), S("Gold"), I(1), I(50), F(10));
    // Stamped at 250, between the moments 220 and 260 used below, so the row's presence differs
    // between them.
    ASSERT_OK(q.InventoryMarkDeletedIid(kBg, {.DeletionTime = 250, .Iid = gone}));
    queries::CreateUpdateParams up;
    up.InventoryId = I(web);
    up.UpdateTime = I(200);
    up.UpdateType = "reconfigure";
    up.NewVcpus = I(4);
    up.NewResourcePool = S("Silver");
    ASSERT_OK(q.CreateUpdate(kBg, up));
    // The row value passed is null, so the first entry of a field counts as a change and is
    // stored; were it not, the resulting kNoRows would fail the ASSERT_OK.
    const auto change = [&](int64_t iid, std::string field, int64_t time, std::string value) {
      CreateChangeParams c;
      c.InventoryId = iid;
      c.Field = std::move(field);
      c.ChangeTime = time;
      c.NewValue = S(std::move(value));
      c.RecordedTime = time;
      ASSERT_OK(q.CreateChangeUnlessSame(kBg, c, {}));
    };
    change(web, "resource_pool", 300, "Bronze");
    change(db_vm, "power", 200, "poweredOn");
    change(db_vm, "name", 200, "db-2-renamed");
    change(web, "datacenter", 300, "DC3");
  }

  // Every column as text; rows sorted, since the groups' NULL sorts first on SQLite, last on
  // PostgreSQL.
  const auto rows = [](queries::DBTX* db, const inventory::Statement& st, std::size_t columns) {
    std::vector<std::vector<NullableString>> out;
    const Status read = db->QueryContext(kBg, st.Text(), st.Args(), [&](RowReader& r) {
      auto& row = out.emplace_back(columns);
      for (auto& v : row) r.Read(v);
      return Ok();
    });
    EXPECT_TRUE(read.has_value()) << read.error().Text();
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](const NullableString& x, const NullableString& y) {
                                            // Valid is compared first, so nulls come before texts
                                            // and are not mixed up with an empty text. The order
                                            // itself has no meaning; it only has to be the same
                                            // for both results.
                                            return std::pair(x.Valid, x.String) <
                                                   std::pair(y.Valid, y.String);
                                          });
    });
    return out;
  };
  // The first filter keeps the defaults. "DB" is searched because the VM is called "DB-2" before
  // time 200 and "db-2-renamed" after it, so both backends must treat letter case alike.
  std::vector<inventory::Filters> filters(7);
  filters[1].powered_on = true;
  filters[2].powered_on = false;
  filters[3].q = "DB";
  filters[4].resource_pool = "Silver";
  filters[5].folder = "/DC";
  filters[6].state = inventory::State::kAll;
  // 120 is before DB-2's creation at 150; 220 is after the update and the changes at 200 but
  // before the deletion at 250; 260 is after the deletion but before the changes at 300; 400 is
  // after everything.
  for (const int64_t as_of : {120, 220, 260, 400}) {
    for (std::size_t f = 0; f < filters.size(); ++f) {
      const inventory::Statement count = inventory::AsOfCount(filters[f], as_of);
      SCOPED_TRACE("filters " + std::to_string(f) + " at " + std::to_string(as_of));
      EXPECT_EQ(rows(backends[0], count, 1), rows(backends[1], count, 1));
      for (std::size_t by = 0; by < inventory::GroupByNames().size(); ++by) {
        SCOPED_TRACE(inventory::GroupByNames()[by]);
        // The position in GroupByNames() is used as the GroupBy value, so the two must stay in the
        // same order for the trace to name the right grouping.
        const inventory::Statement st =
            inventory::SummaryStatement(filters[f], as_of, static_cast<inventory::GroupBy>(by));
        EXPECT_EQ(rows(backends[0], st, inventory::SummaryColumns().size()),
                  rows(backends[1], st, inventory::SummaryColumns().size()));
      }
    }
  }
}

// The pages of a listing sorted by a key that is NULL for some rows follow SQLite's order on the
// server too, whichever way: each row once, in the same sequence, however the cursor cuts them.
TEST_F(RunnerTest, PagesOverANullableKeyAsOnSqlite) {
  ASSERT_NO_FATAL_FAILURE(OpenSqliteBeside());
  queries::DBTX* const backends[] = {runner_.get(), &sqlite_->DB()};
  // The ids run from 1 to 8 in this order: nulls at 2, 4 and 7, "A" at 3 and 8, "B" at 1 and 5,
  // "C" at 6. Ascending, SQLite puts the three nulls first; they fill the first page of three, so
  // its cursor carries a null key. Descending, a page ends inside the nulls.
  const char* clusters[] = {"B", nullptr, "A", nullptr, "B", "C", nullptr, "A"};
  for (queries::DBTX* db : backends) {
    const queries::Queries q = queries::New(db);
    for (const char* cluster : clusters) {
      CreateInventoryParams p;
      p.Name = "vm";
      p.Vcenter = "vc";
      if (cluster != nullptr) p.Cluster = S(cluster);
      ASSERT_TRUE(q.CreateInventory(kBg, p).has_value());
    }
  }
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    const inventory::Sort sort{inventory::kItemCluster, descending};
    std::vector<std::vector<int64_t>> seen;
    for (queries::DBTX* db : backends) {
      std::vector<int64_t>& ids = seen.emplace_back();
      std::optional<inventory::Cursor> after;
      // Eight rows take three pages, of 3, 3 and 2. The bound ends the loop if the cursor stops
      // moving, and the repeated ids then fail the last check.
      for (int page = 0; page < 10; ++page) {
        inventory::Statement st = inventory::ItemsStatement({}, 1000, sort, after);
        st.Sql(" LIMIT 3");
        std::vector<inventory::Cell> last;
        int n = 0;
        ASSERT_OK(db->QueryContext(kBg, st.Text(), st.Args(), [&](RowReader& r) {
          // Each row replaces the one before, so after the query "last" holds the final row of the
          // page, the one the next page has to follow.
          inventory::ReadItem(r, last);
          ids.push_back(std::get<int64_t>(last[inventory::kItemIid]));
          ++n;
          return Ok();
        }));
        // Has to come before the cursor is built: after a page without rows "last" has no cells to
        // index.
        if (n < 3) break;
        // The id goes with the cluster because clusters repeat; without it, rows of an equal or
        // null cluster could not be told apart at a page break.
        after = inventory::Cursor{.as_of = 1000,
                                  .last = last[inventory::kItemCluster],
                                  .last_id = std::get<int64_t>(last[inventory::kItemIid])};
      }
    }
    EXPECT_EQ(seen[0], seen[1]);
    std::vector<int64_t> sorted = seen[1];
    std::sort(sorted.begin(), sorted.end());
    // One side is enough, as both sequences were just compared. It rules out that both backends
    // skip or repeat the same row.
    EXPECT_EQ(sorted, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

// NULL, integers, doubles and texts stored and read back through each backend's reader, as
// every member type, give the same values and the same errors.
TEST_F(RunnerTest, BothReadersGiveTheSameValuesAndErrors) {
  // This test opens a SQLite connection directly instead of going through OpenSqliteBeside. The
  // in-memory database belongs to that connection, so all the SQLite work below uses it.
  ASSERT_OK(InitSqlite());
  auto lite = db::Conn::Open(":memory:");
  ASSERT_TRUE(lite.has_value()) << lite.error().Text();
  // One statement serves both backends. The table name is quoted because VALUES is an SQL keyword,
  // and SQLite takes these type names as integer, real and text columns.
  constexpr std::string_view kTable = R"(CREATE TABLE "Values" ("K" BIGINT, "I" BIGINT, )"
                                      R"("F" DOUBLE PRECISION, "T" TEXT))";
  ASSERT_OK((*lite)->Exec(kBg, kTable, {}));
  ASSERT_OK(runner_->ExecContext(kBg, kTable, {}));

  // Chosen for the edges: nulls, both ends of int64, doubles down to the smallest above zero,
  // texts with quotes, backslashes and multi-byte characters. "42", "1.25" and "not a number" show
  // what happens when a text is read as a number.
  const struct {
    Arg i, f, t;
  } rows[] = {
      {nullptr, nullptr, nullptr},
      {int64_t{0}, 0.0, std::string_view("")},
      {std::numeric_limits<int64_t>::max(), 0.1,
       std::string_view("it's \"quoted\" \\ back\\slash")},
      {std::numeric_limits<int64_t>::min(), -1e300, std::string_view("Ünïcødé – 名前 🚀")},
      {int64_t{42}, 2.0, std::string_view("42")},
      {int64_t{-7}, 1.5, std::string_view("not a number")},
      {int64_t{1}, 5e-324, std::string_view("1.25")},
  };
  constexpr std::string_view kInsert = R"(INSERT INTO "Values" VALUES (?, ?, ?, ?))";
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const Arg args[] = {static_cast<int64_t>(k), rows[k].i, rows[k].f, rows[k].t};
    ASSERT_OK((*lite)->Exec(kBg, kInsert, args));
    ASSERT_OK(runner_->ExecContext(kBg, kInsert, args));
  }

  // What reading one column as each member type gives: the value's text form, or the error.
  using Read = std::function<std::string(RowReader&)>;
  const auto text = []<class T>(const T& v) -> std::string {
    if constexpr (std::is_same_v<T, std::string>) {
      return "'" + v + "'";
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return std::to_string(v);
    } else if constexpr (std::is_same_v<T, NullableString>) {
      return v.Valid ? "'" + v.String + "'" : "NULL";
    } else if constexpr (std::is_same_v<T, NullableInt64>) {
      return v.Valid ? std::to_string(v.Int64) : "NULL";
    } else {
      if (!v.Valid) return "NULL";
      char buf[32];
      // Without a precision, to_chars writes the shortest form that reads back as the same double,
      // so two doubles that differ in the last bit give different texts. The longest such form
      // fits well within 32 characters.
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, v.Float64).ptr);
    }
  };
  // The argument only supplies the type; its value is not used. The variable is created anew for
  // each read, so a failed read cannot show the value of the row before.
  const auto as = [&]<class T>(T) -> Read {
    return [&](RowReader& r) {
      T v{};
      r.Read(v);
      return text(v);
    };
  };
  const std::pair<std::string_view, Read> types[] = {
      {"int64", as(int64_t{})},
      {"string", as(std::string{})},
      {"NullableString", as(NullableString{})},
      {"NullableInt64", as(NullableInt64{})},
      {"NullableFloat64", as(NullableFloat64{})},
  };
  for (const std::string_view column : {"I", "F", "T"}) {
    // Not a structured binding: clang 14 cannot capture one in the lambda below.
    for (const auto& type_read : types) {
      const std::string_view type = type_read.first;
      const Read& read = type_read.second;
      SCOPED_TRACE(std::string(column) + " as " + std::string(type));
      const std::string sql =
          "SELECT \"" + std::string(column) + "\" FROM \"Values\" ORDER BY \"K\"";
      std::vector<std::string> from_lite, from_pg;
      const auto collect = [&](std::vector<std::string>& out) {
        return [&](RowReader& r) -> Status {
          out.push_back(read(r));
          return Ok();
        };
      };
      // Each row on its own, so that an error of one row leaves the others to compare.
      for (std::size_t k = 0; k < std::size(rows); ++k) {
        // Replaces the ordering with a condition on the key, for example SELECT "I" FROM "Values"
        // WHERE "K" = ?.
        const std::string one = sql.substr(0, sql.find(" ORDER")) + " WHERE \"K\" = ?";
        const Arg args[] = {static_cast<int64_t>(k)};
        const Status l = (*lite)->Query(kBg, one, args, collect(from_lite));
        const Status p = runner_->QueryContext(kBg, one, args, collect(from_pg));
        // The callback returns Ok even if the read failed, and has already added an entry by the
        // time the error comes out of the call. The entry is therefore replaced, not added to,
        // which keeps one entry per row on both sides.
        if (!l) from_lite.back() = "error: " + l.error().Text();
        if (!p) from_pg.back() = "error: " + p.error().Text();
      }
      // Error texts are compared as well, so a conversion that fails must fail in the same words
      // on both backends.
      EXPECT_EQ(from_pg, from_lite);
    }
  }
  (void)(*lite)->Close();
}

// A context that is already done when the call starts must stop reads and writes alike, and the
// error must say whether it was cancelled or ran out of time.
TEST_F(RunnerTest, ADoneContextTouchesNothing) {
  auto [cancelled, cancel] = Context::WithCancel(kBg);
  cancel();
  // The deadline lies a second in the past, so it has passed before the first call, with no
  // waiting and no dependence on timing.
  const Context expired =
      Context::WithDeadline(kBg, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  const CreateEventParams p = kEventParams;
  for (const auto& [ctx, want] :
       {std::pair{cancelled, Context::kCanceled}, std::pair{expired, Context::kDeadlineExceeded}}) {
    auto e = queries::New(runner_.get()).CreateEvent(ctx, p);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Is(want)) << e.error().Text();
    const Status marked = Q().InventoryMarkDeleted(ctx, {});
    EXPECT_TRUE(!marked && marked.error().Is(want));
    auto listed = Q().ListUnprocessedEvents(ctx, I(0));
    EXPECT_TRUE(!listed && listed.error().Is(want));
  }
  // Asked with kBg, since the done contexts would refuse this query too. An empty table gives 0.
  auto last = Q().LastEventId(kBg);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(*last, 0) << "nothing was stored";
}

// The server ends a statement at ctx's deadline; the connection serves the next one, without it.
TEST_F(RunnerTest, TheDeadlineEndsAStatementOnTheServer) {
  // 200 ms against a sleep of 60 s: the statement cannot finish in time by itself, so the deadline
  // is what ends it.
  const Context soon =
      Context::WithDeadline(kBg, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  const Status slept = runner_->ExecContext(soon, "SELECT pg_sleep(60)", {});
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(Context::kDeadlineExceeded)) << slept.error().Text();
  // Asks the session through conn_, not the runner, to see the setting as the last call left it. 0
  // is PostgreSQL's value for no limit.
  EXPECT_EQ(Strings(*conn_, "SHOW statement_timeout"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  auto last = Q().LastEventId(kBg);
  EXPECT_TRUE(last.has_value()) << last.error().Text();
}

// An error from on_row ends the rows there and is what the call gives.
TEST_F(RunnerTest, AnErrorFromOnRowStopsTheRows) {
  for (const char* id : {"a", "b", "c"}) AddEvent(id, I(1));
  const Error stop("stop here");
  std::vector<std::string> seen;
  const Status st = runner_->QueryContext(kBg, "SELECT CloudId FROM Events ORDER BY Eid", {},
                                          [&](RowReader& r) -> Status {
                                            // Reads straight into a newly added element, so the
                                            // row that raises the error is recorded too. Of "a",
                                            // "b" and "c", the first two are seen; "c" must not
                                            // reach the callback.
                                            r.Read(seen.emplace_back());
                                            return seen.back() == "b" ? Status(stop) : Ok();
                                          });
  ASSERT_FALSE(st.has_value());
  // The caller must get back the very error the callback returned, not one of the runner's own.
  EXPECT_TRUE(st.error().Is(stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace pelorn::db::pg
