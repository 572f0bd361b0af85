/*
 * Runs the migration runner and its SQL file parser and checks the order of files, the version
 * tables, the printed lines, the exact error texts and the schema that results. The database cases
 * use MigrateTest, where Up applies goose's set and Pelorn the service's set to the same pool,
 * each with its own version table. Rows turns a query's result into text and Texts strips the
 * timestamps from captured lines, so expectations are plain tables of strings. Several tests first
 * apply part of a set or plant rows by hand, so the order of their Up, Pelorn and Exec calls
 * matters. Parsing and the rounding of elapsed times are tested without a database.
 */
#include "db/migrate.h"

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "db/database.h"
#include "db/local.h"
#include "db/pool.h"
#include "db_fixture.h"
#include "log/format.h"
#include "support/fd_capture.h"
#include "support/test_support.h"

namespace pelorn::db {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Version of the last file in goose's set. The summary line ends in it both after a run that
// applied files and after one that found nothing to do.
const std::string kLatest = "20240916045259";

// Every row of a query, each column as text ("NULL" for NULL).
std::vector<std::vector<std::string>> Rows(queries::DBTX& db, std::string_view sql, int columns) {
  std::vector<std::vector<std::string>> rows;
  // Read takes the columns from left to right, so the columns argument has to match the number of
  // columns the query selects.
  auto st = db.QueryContext(Context::Background(), sql, {}, [&](queries::RowReader& r) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < columns; ++i) {
      queries::NullableString v;
      r.Read(v);
      // A stored text "NULL" would look the same as a real NULL. Where the difference matters, the
      // query itself has to select quote() of the column.
      row.push_back(v.Valid ? v.String : "NULL");
    }
    return Ok();
  });
  // The function returns a value, so it can't use a fatal assertion. A failed query marks the test
  // as failed, and the rows read up to then are still returned.
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return rows;
}

// The text of each plain-logger line after its "YYYY/MM/DD hh:mm:ss " prefix.
std::vector<std::string> Texts(const LogCapture& lines) {
  // Static, so the pattern is compiled once and not on each call.
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  for (std::string l : lines.Lines()) {
    // Checks for the prefix before it is removed, so a line printed without a timestamp fails here
    // instead of passing unchanged.
    EXPECT_TRUE(std::regex_search(l, prefix)) << l;
    l = std::regex_replace(l, prefix, "");
    // Drops the line's own newline so that expected texts need not carry one. Newlines inside a
    // message stay.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Gives each test an empty database file in a directory of its own and a pool on it. Nothing is
// migrated in advance, because the tests differ in how far they want the file to be.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::New("file:" + dir_.File("db.sqlite3"));
    ASSERT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
  }

  // Applies goose's set, or the files given, and names no version table, which makes it
  // goose_db_version. The output is added to lines_, so a test that looks at a second run has to
  // clear it first. Paths in a custom set must lie in "migrations/".
  Status Up(std::span<const MigrationFile> files = BuiltinMigrations()) {
    log::PlainLogger plain(lines_.Writer());
    return MigrateUp(Context::Background(), *pool_, files, "migrations", plain);
  }

  // Applies the service's set, or the part of it given, with its versions in kPelornVersionTable.
  // The caller passes the capture, which keeps these lines apart from those that Up puts in
  // lines_.
  Status Pelorn(LogCapture& lines, std::span<const MigrationFile> files = PelornMigrations()) {
    log::PlainLogger plain(lines.Writer());
    return MigrateUp(Context::Background(), *pool_, files, "migrations_pelorn", plain,
                     kPelornVersionTable);
  }

  // A failed ASSERT_OK returns from Exec only: the test is marked as failed but goes on with its
  // next statement.
  void Exec(std::string_view sql) { ASSERT_OK(pool_->ExecContext(Context::Background(), sql, {})); }

  // Gives each row as version/is_applied, such as "20240912012927/1". The order is that of
  // insertion, not of version number, so it also shows the order in which files were applied.
  std::vector<std::string> Versions() {
    std::vector<std::string> out;
    for (auto& row :
         Rows(*pool_, "SELECT version_id, is_applied FROM goose_db_version ORDER BY id", 2)) {
      out.push_back(row[0] + "/" + row[1]);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the pool goes first and dir_, which holds its file,
  // last.
  TempDir dir_;
  LogCapture lines_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(MigrateTest, NewFileGetsEveryMigrationAndTheExactSchema) {
  ASSERT_OK(Up());

  const std::vector<std::string> want_versions = {"0/1",
                                                  "20240912012927/1",
                                                  "20240912231739/1",
                                                  "20240913021038/1",
                                                  "20240913043145/1",
                                                  "20240915015710/1",
                                                  "20240915232747/1",
                                                  "20240916041639/1",
                                                  "20240916045259/1"};
  // Nine rows for eight files: the first, "0/1", is written when the version table is created and
  // belongs to no file.
  EXPECT_EQ(Versions(), want_versions);
  // The time itself can't be predicted, so only its form is checked, the one that SQLite's
  // datetime('now') gives.
  for (auto& row : Rows(*pool_, "SELECT tstamp FROM goose_db_version", 1)) {
    EXPECT_TRUE(std::regex_match(row[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << row[0];
  }

  const auto texts = Texts(lines_);
  // One line for each of the eight files and a summary as the last.
  ASSERT_EQ(texts.size(), 9u);
  const auto files = BuiltinMigrations();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Progress lines show the file name without its directory:
    // "migrations/20240912012927_init.sql" is printed as "20240912012927_init.sql".
    const std::string base(files[i].path.substr(std::string_view("migrations/").size()));
    // The elapsed time varies from run to run, so the pattern takes a whole or decimal number in
    // any unit from ns to s, such as "(412.5µs)" or "(1.23ms)".
    EXPECT_TRUE(
        std::regex_match(texts[i], std::regex("OK   " + base + R"( \(\d+(\.\d+)?(ns|µs|ms|s)\))")))
        << texts[i];
  }
  EXPECT_EQ(texts[8], "goose: successfully migrated database to version: " + kLatest);

  // name, declared type, NOT NULL, default, primary key
  using Col = std::vector<std::string>;
  // The order of columns is part of the expectation. A renamed column such as DatacenterName keeps
  // its place, while ADD COLUMN appends, which is why DatacenterId, ComputeResourceId and VmName
  // come after Processed. The key shows 0 under NOT NULL because SQLite reports only a constraint
  // that was declared.
  const std::vector<Col> events = {
      {"Eid", "INTEGER", "0", "NULL", "1"},
      {"CloudId", "TEXT", "1", "NULL", "0"},
      {"Source", "TEXT", "1", "NULL", "0"},
      {"EventTime", "INTEGER", "0", "NULL", "0"},
      {"ChainId", "TEXT", "1", "NULL", "0"},
      {"VmId", "TEXT", "0", "NULL", "0"},
      {"EventKey", "TEXT", "0", "NULL", "0"},
      {"DatacenterName", "TEXT", "0", "NULL", "0"},
      {"ComputeResourceName", "TEXT", "0", "NULL", "0"},
      {"UserName", "TEXT", "0", "NULL", "0"},
      {"Processed", "INTEGER", "1", "0", "0"},
      {"DatacenterId", "TEXT", "0", "NULL", "0"},
      {"ComputeResourceId", "TEXT", "0", "NULL", "0"},
      {"VmName", "TEXT", "0", "NULL", "0"},
      {"EventType", "TEXT", "0", "NULL", "0"},
  };
  const std::vector<Col> inventory = {
      {"Iid", "INTEGER", "0", "NULL", "1"},
      {"Name", "TEXT", "1", "NULL", "0"},
      {"Vcenter", "TEXT", "1", "NULL", "0"},
      {"VmId", "TEXT", "0", "NULL", "0"},
      {"EventKey", "TEXT", "0", "NULL", "0"},
      {"CloudId", "TEXT", "0", "NULL", "0"},
      {"CreationTime", "INTEGER", "0", "NULL", "0"},
      {"DeletionTime", "INTEGER", "0", "NULL", "0"},
      {"ResourcePool", "TEXT", "0", "NULL", "0"},
      {"VmType", "TEXT", "0", "NULL", "0"},
      {"Datacenter", "TEXT", "0", "NULL", "0"},
      {"Cluster", "TEXT", "0", "NULL", "0"},
      {"Folder", "TEXT", "0", "NULL", "0"},
      {"ProvisionedDisk", "REAL", "0", "NULL", "0"},
      {"InitialVcpus", "INTEGER", "0", "NULL", "0"},
      {"InitialRam", "INTEGER", "0", "NULL", "0"},
      {"SrmPlaceholder", "INTEGER", "0", "NULL", "0"},
      {"IsTemplate", "INTEGER", "0", "NULL", "0"},
      {"PowerState", "INTEGER", "0", "NULL", "0"},
  };
  const std::vector<Col> updates = {
      {"Uid", "INTEGER", "0", "NULL", "1"},
      {"InventoryId", "INTEGER", "0", "NULL", "0"},
      {"UpdateTime", "INTEGER", "0", "NULL", "0"},
      {"UpdateType", "TEXT", "1", "NULL", "0"},
      {"NewVcpus", "INTEGER", "0", "NULL", "0"},
      {"NewRam", "INTEGER", "0", "NULL", "0"},
      {"NewResourcePool", "TEXT", "0", "NULL", "0"},
      {"EventKey", "TEXT", "0", "NULL", "0"},
      {"EventId", "TEXT", "0", "NULL", "0"},
      {"NewProvisionedDisk", "REAL", "0", "NULL", "0"},
  };
  // SQLite reports a default expression without its outer parentheses: the table is created with
  // DEFAULT (datetime('now')), and the inner text is what comes back.
  const std::vector<Col> version = {
      {"id", "INTEGER", "0", "NULL", "1"},
      {"version_id", "INTEGER", "1", "NULL", "0"},
      {"is_applied", "INTEGER", "1", "NULL", "0"},
      {"tstamp", "TIMESTAMP", "0", "datetime('now')", "0"},
  };
  for (const auto& [table, want] :
       {std::pair{"Events", events}, std::pair{"Inventory", inventory},
        std::pair{"Updates", updates}, std::pair{"goose_db_version", version}}) {
    SCOPED_TRACE(table);
    std::vector<Col> got;
    // Ordered by cid, the column's position in the table, so a column that is present but
    // misplaced fails as well.
    for (auto& row : Rows(*pool_,
                          std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                      "pragma_table_info('") +
                              table + "') ORDER BY cid",
                          5)) {
      got.push_back(row);
    }
    EXPECT_EQ(got, want);
  }

  // Nothing but the tables and SQLite's AUTOINCREMENT counters: no indexes, no foreign keys.
  const std::vector<std::vector<std::string>> objects = {
      {"table", "Events"},           {"table", "Inventory"},       {"table", "Updates"},
      {"table", "goose_db_version"}, {"table", "sqlite_sequence"},
  };
  EXPECT_EQ(Rows(*pool_, "SELECT type, name FROM sqlite_master ORDER BY name", 2), objects);
  // SQLite keeps the text of CREATE TABLE as it was written, so the tabs and line breaks count
  // too. A mere change of layout in the statement that creates the version table fails here.
  EXPECT_EQ(Rows(*pool_, "SELECT sql FROM sqlite_master WHERE name = 'goose_db_version'", 1),
            (std::vector<std::vector<std::string>>{
                {"CREATE TABLE goose_db_version (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                 "\t\tversion_id INTEGER NOT NULL,\n\t\tis_applied INTEGER NOT NULL,\n"
                 "\t\ttstamp TIMESTAMP DEFAULT (datetime('now'))\n\t)"}}));
}

TEST_F(MigrateTest, SecondRunAppliesNothing) {
  ASSERT_OK(Up());
  // A capture of its own, because lines_ already holds the nine lines of the first run.
  LogCapture second;
  log::PlainLogger plain(second.Writer());
  ASSERT_OK(MigrateUp(Context::Background(), *pool_, BuiltinMigrations(), "migrations", plain));
  EXPECT_EQ(Texts(second),
            std::vector<std::string>{"goose: no migrations to run. current version: " + kLatest});
  // Still the starting row and eight files: the second run recorded nothing.
  EXPECT_EQ(Versions().size(), 9u);
}

// The service's own set runs after goose's, keeps its versions in a table of its own and leaves
// goose's table as it was; each set, run again, finds nothing to do.
TEST_F(MigrateTest, PelornSetAppliesOnceBesideTheGooseTable) {
  ASSERT_OK(Up());
  // Takes all four columns, timestamps included, so a row that was rewritten with the same version
  // would still show up in the comparison at the end.
  const auto goose_rows = Rows(*pool_, "SELECT * FROM goose_db_version ORDER BY id", 4);
  // Version and name of each file in the order they must be applied; the file name is the two
  // joined by "_" with ".sql" after them. A file added to the set has to be added here and to the
  // lists of the next two tests.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"20261221060000", "events_pending_index"},
      {"20261221100000", "deliveries"},
      {"20261221100100", "events_delivery_index"},
      {"20261221113000", "inventory_live_index"},
      {"20261221113100", "events_aged_out"},
      {"20261221140000", "ledger"},
      {"20261221150000", "updates_usage_index"},
      {"20261221150100", "inventory_read_indexes"},
      {"20270104120000", "inventory_choice_indexes"},
      {"20270104140000", "changes"},
      {"20270104150000", "ledger_origin"},
  };
  const std::string& newest = files.back().first;
  ASSERT_EQ(PelornMigrations().size(), files.size());

  LogCapture first;
  ASSERT_OK(Pelorn(first));
  const auto texts = Texts(first);
  ASSERT_EQ(texts.size(), files.size() + 1);
  // The service's version table starts with the same row for version 0 as goose's, so 11 files
  // make 12 rows.
  std::vector<std::vector<std::string>> version_rows = {{"0", "1"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [version, name] = files[i];
    EXPECT_TRUE(
        std::regex_match(texts[i], std::regex("OK   " + version + "_" + name + "\\.sql \\(.+\\)")))
        << texts[i];
    version_rows.push_back({version, "1"});
  }
  EXPECT_EQ(texts.back(), "goose: successfully migrated database to version: " + newest);
  EXPECT_EQ(Rows(*pool_, "SELECT version_id, is_applied FROM pelorn_db_version ORDER BY id", 2),
            version_rows);
  // The condition on sql leaves out the index SQLite makes by itself for the unique key of
  // "Deliveries", which has no statement of its own. That key is checked further down, column by
  // column.
  EXPECT_EQ(Rows(*pool_,
                 "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                 "ORDER BY name",
                 1),
            (std::vector<std::vector<std::string>>{
                {"CREATE INDEX \"ChangesAsOf\" ON \"Changes\" (\"InventoryId\", \"Field\", "
                 "\"ChangeTime\")"},
                {"CREATE INDEX \"EventsAgedOut\" ON \"Events\" (\"AgedOutTime\", \"EventTime\") "
                 "WHERE \"Processed\" = 0"},
                {"CREATE INDEX \"EventsDelivery\" ON \"Events\" (\"Source\", \"CloudId\")"},
                {"CREATE INDEX \"EventsPending\" ON \"Events\" (\"EventTime\") WHERE "
                 "\"Processed\" = 0"},
                {"CREATE INDEX \"InventoryCluster\" ON \"Inventory\" (\"Cluster\")"},
                {"CREATE INDEX \"InventoryCreation\" ON \"Inventory\" (\"CreationTime\")"},
                {"CREATE INDEX \"InventoryDatacenter\" ON \"Inventory\" (\"Datacenter\")"},
                {"CREATE INDEX \"InventoryDeletion\" ON \"Inventory\" (\"DeletionTime\", "
                 "\"CreationTime\") WHERE \"DeletionTime\" IS NOT NULL"},
                {"CREATE INDEX \"InventoryLive\" ON \"Inventory\" (\"Vcenter\", \"VmId\") WHERE "
                 "\"DeletionTime\" IS NULL"},
                {"CREATE INDEX \"InventoryName\" ON \"Inventory\" (\"Name\")"},
                {"CREATE INDEX \"InventoryResourcePool\" ON \"Inventory\" (\"ResourcePool\")"},
                {"CREATE INDEX \"InventoryVcenter\" ON \"Inventory\" (\"Vcenter\")"},
                {"CREATE INDEX \"InventoryVm\" ON \"Inventory\" (\"VmId\", \"Datacenter\")"},
                {"CREATE INDEX \"LedgerInventory\" ON \"Ledger\" (\"InventoryId\") WHERE "
                 "\"InventoryId\" IS NOT NULL"},
                {"CREATE INDEX \"LedgerUpdate\" ON \"Ledger\" (\"UpdateId\") WHERE "
                 "\"UpdateId\" IS NOT NULL"},
                {"CREATE INDEX \"UpdatesResourcePool\" ON \"Updates\" (\"NewResourcePool\") WHERE "
                 "\"NewResourcePool\" IS NOT NULL"},
                {"CREATE INDEX \"UpdatesUsage\" ON \"Updates\" (\"InventoryId\", \"UpdateTime\", "
                 "\"Uid\", \"NewVcpus\", \"NewRam\", \"NewProvisionedDisk\", "
                 "\"NewResourcePool\")"}}));
  // name, declared type, NOT NULL, primary key; then the unique key's index, column by column
  EXPECT_EQ(
      Rows(*pool_, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('Deliveries')", 4),
      (std::vector<std::vector<std::string>>{{"Did", "INTEGER", "0", "1"},
                                             {"Route", "TEXT", "1", "0"},
                                             {"Source", "TEXT", "1", "0"},
                                             {"CloudId", "TEXT", "1", "0"},
                                             {"Status", "INTEGER", "1", "0"},
                                             {"Body", "TEXT", "1", "0"},
                                             {"AcceptedTime", "INTEGER", "1", "0"}}));
  // The join lists the columns of the table's unique index by their position in it. Together they
  // form one key: the same Source and CloudId may occur again under another Route.
  EXPECT_EQ(Rows(*pool_,
                 "SELECT i.name FROM pragma_index_list('Deliveries') l, "
                 "pragma_index_info(l.name) i WHERE l.\"unique\" ORDER BY i.seqno",
                 1),
            (std::vector<std::vector<std::string>>{{"Route"}, {"Source"}, {"CloudId"}}));

  LogCapture second;
  ASSERT_OK(Pelorn(second));
  EXPECT_EQ(Texts(second),
            std::vector<std::string>{"goose: no migrations to run. current version: " + newest});
  EXPECT_EQ(Rows(*pool_, "SELECT count(*) FROM pelorn_db_version", 1),
            (std::vector<std::vector<std::string>>{{std::to_string(files.size() + 1)}}));

  // Removes the lines of the first Up, so that only the run that follows is compared.
  lines_.Clear();
  ASSERT_OK(Up());
  EXPECT_EQ(Texts(lines_),
            std::vector<std::string>{"goose: no migrations to run. current version: " + kLatest});
  // Running the service's set and then goose's again has changed no row of goose's table, not even
  // a timestamp.
  EXPECT_EQ(Rows(*pool_, "SELECT * FROM goose_db_version ORDER BY id", 4), goose_rows);
}

// Databases in use come in two shapes: migrated by goose's set alone (before the service had a
// set of its own), or with the first file of the service's set applied. Both take what they
// lack and keep their rows, also an event stored twice (nothing refused repeats before).
TEST_F(MigrateTest, PelornSetUpgradesExistingDatabases) {
  // Picks the file by name rather than by its place in the set.
  const auto first_only = [](std::string_view path) {
    return path.find("events_pending_index") != std::string_view::npos;
  };
  for (const bool had_first_pelorn_file : {false, true}) {
    SCOPED_TRACE(had_first_pelorn_file ? "service set at its first file" : "goose set only");
    // Each round needs a file no earlier round has touched, so it gets its own directory.
    // Replacing pool_ makes Up, Pelorn and Exec work on that file.
    TempDir dir;
    auto pool = Pool::New("file:" + dir.File("db.sqlite3"));
    ASSERT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
    ASSERT_OK(Up());
    // Two rows with the same Source and CloudId. The later index on these columns has to accept
    // them, so it can't be a unique one.
    for (int copy = 0; copy < 2; ++copy) {
      Exec(R"(INSERT INTO "Events" ("CloudId", "Source", "ChainId") VALUES ('a', 's', '1'))");
    }
    if (had_first_pelorn_file) {
      std::vector<MigrationFile> earlier;
      for (const MigrationFile& f : PelornMigrations()) {
        if (first_only(f.path)) earlier.push_back(f);
      }
      // Exactly one file may match; with none, the second round would repeat the first without
      // testing anything new.
      ASSERT_EQ(earlier.size(), 1u);
      LogCapture lines;
      ASSERT_OK(Pelorn(lines, earlier));
    }

    LogCapture lines;
    ASSERT_OK(Pelorn(lines));
    std::vector<std::string> applied;
    for (const std::string& t : Texts(lines)) {
      // Cuts the file name out of the line: it starts after the five characters of "OK   " and
      // ends before the next space. "OK   20261221100000_deliveries.sql (1.2ms)" gives
      // "20261221100000_deliveries.sql".
      if (t.starts_with("OK   ")) applied.push_back(t.substr(5, t.find(' ', 5) - 5));
    }
    std::vector<std::string> want = {"20261221060000_events_pending_index.sql",
                                     "20261221100000_deliveries.sql",
                                     "20261221100100_events_delivery_index.sql",
                                     "20261221113000_inventory_live_index.sql",
                                     "20261221113100_events_aged_out.sql",
                                     "20261221140000_ledger.sql",
                                     "20261221150000_updates_usage_index.sql",
                                     "20261221150100_inventory_read_indexes.sql",
                                     "20270104120000_inventory_choice_indexes.sql",
                                     "20270104140000_changes.sql",
                                     "20270104150000_ledger_origin.sql"};
    // A file that is already recorded must not be applied again, so the second round expects ten
    // files instead of eleven.
    if (had_first_pelorn_file) want.erase(want.begin());
    EXPECT_EQ(applied, want);
    // Both shapes end at the same place: the row for version 0 and eleven files, whether they were
    // applied in one run or in two.
    EXPECT_EQ(Rows(*pool_, "SELECT count(*) FROM pelorn_db_version WHERE is_applied = 1", 1),
              (std::vector<std::vector<std::string>>{{"12"}}));
    EXPECT_EQ(Rows(*pool_, R"(SELECT "CloudId" FROM "Events")", 1),
              (std::vector<std::vector<std::string>>{{"a"}, {"a"}}));
    EXPECT_EQ(Rows(*pool_, R"(SELECT count(*) FROM "Deliveries")", 1),
              (std::vector<std::vector<std::string>>{{"0"}}));
    // Closes the database before dir, which holds its file, goes out of scope at the end of the
    // round.
    ASSERT_OK(pool_->Close());
  }
}

// A file in use before the ledger (the goose set, and the service's set up to the file before
// the ledger's), with rows in every table, upgraded in place by what the service runs at start-up:
// every row of every table it had is as it was, value for value and type for type, the goose
// table's lines included, and the service's version table gains a line for each file from the
// ledger's on. "Ledger" is there and empty, and the new indexes cover their tables' columns.
TEST_F(MigrateTest, StartUpMigrationAddsTheLedgerAndKeepsEveryRow) {
  const std::string_view ledger_file = "migrations_pelorn/20261221140000_ledger.sql";
  ASSERT_OK(Up());
  std::vector<MigrationFile> before_ledger;
  for (const MigrationFile& f : PelornMigrations()) {
    // Comparing the paths as text is enough: they share one directory, and the versions are all 14
    // digits long, so the order of the texts is the order of the versions.
    if (f.path < ledger_file) before_ledger.push_back(f);
  }
  ASSERT_EQ(before_ledger.size(), 5u);
  // The files the start-up still has to apply: 11 - 5 = 6. Taking the number from the set keeps
  // the checks on the version table and its counter right as files are added.
  const std::size_t newer = PelornMigrations().size() - before_ledger.size();
  LogCapture earlier;
  ASSERT_OK(Pelorn(earlier, before_ledger));
  // Values of every kind SQLite keeps: NULL, integers (also past 32 bits), reals, texts that look
  // like numbers, quotes and non-ASCII letters, and a blob where a text is declared.
  Exec(R"(INSERT INTO "Events" VALUES
      (5, 'c-1', 'https://vc/sdk', 1726000000, '007', 'vm-1', '99', 'DC', 'CL',
       'VSPHERE.LOCAL\admin', 1, 'datacenter-2', 'domain-c8', 'web ''01''', 'VmCreatedEvent', NULL),
      (9, '', 's', NULL, '0', NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, 1726086400))");
  Exec(R"(INSERT INTO "Inventory" VALUES
      (3, 'wéb-ü', 'https://vc/sdk', 'vm-1', '99', 'c-1', 1726000000, 1726500000, 'Pool',
       'vm', 'DC', 'CL', '/DC/vm', 40.5, 2, 4096, 0, 0, 1),
      (8, 'bare', 'vc', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, X'00ff', 1e-7,
       NULL, NULL, NULL, NULL, NULL))");
  Exec(R"(INSERT INTO "Updates" VALUES
      (4, 3, 1726000500, 'reconfigure', 4, 8192, NULL, '100', 'c-3', NULL),
      (6, NULL, NULL, '', NULL, NULL, 'Gold', NULL, NULL, 80.25))");
  Exec(R"(INSERT INTO "Deliveries" VALUES
      (2, '/api/event/vm/delete', 'https://vc/sdk', 'd-1', 200, 'Processed', 4294967297))");

  // Each table's rows, every value as SQLite's quote() gives it (type and all), in rowid order.
  const auto dump = [](queries::DBTX& db) {
    std::map<std::string, std::vector<std::vector<std::string>>> tables;
    // Asks the database for its tables instead of naming them, so version tables, sqlite_sequence
    // and tables added by the upgrade are all in the dump.
    for (const auto& t :
         Rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", 1)) {
      const auto columns = Rows(db, "SELECT name FROM pragma_table_info('" + t[0] + "')", 1);
      std::string sql = "SELECT ";
      for (std::size_t i = 0; i < columns.size(); ++i) {
        // The comma goes before each column but the first, which gives: SELECT quote("Uid"),
        // quote("InventoryId"), and so on. With quote() the text '99' and the integer 99 come out
        // differently, which plain text would hide.
        sql += (i ? ", quote(\"" : "quote(\"") + columns[i][0] + "\")";
      }
      tables[t[0]] =
          Rows(db, sql + " FROM \"" + t[0] + "\" ORDER BY rowid", static_cast<int>(columns.size()));
    }
    return tables;
  };
  const auto schema = [](queries::DBTX& db) {
    // Includes the SQL of each object, so a table or index that was altered under its old name
    // counts as a different one.
    return Rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name", 4);
  };
  // Not const, because the expected counter of the version table is adjusted below before the two
  // dumps are compared.
  auto before = dump(*pool_);
  const auto schema_before = schema(*pool_);
  // Makes sure each of these tables has rows before the upgrade; for an empty one, the later
  // comparison would say nothing about keeping rows.
  for (const char* table : {"Events", "Inventory", "Updates", "Deliveries", "goose_db_version",
                            "pelorn_db_version", "sqlite_sequence"}) {
    EXPECT_FALSE(before[table].empty()) << table;
  }
  // Uses count because the [] operator would add an empty "Ledger" entry, and the comparison at
  // the end would then fail.
  ASSERT_EQ(before.count("Ledger"), 0u);
  // From here on the file is opened with New, as at start-up, so the test's own pool has to let go
  // of it first.
  ASSERT_OK(pool_->Close());

  LogCapture log_lines;
  log::Logger logger(log::Level::kDebug, log::Logger::Format::kText, log_lines.Writer());
  auto db = New(logger, dir_.File("db.sqlite3"));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // Captures at the level of the file descriptor, so it takes what is written to standard error by
  // whatever route.
  testing::FdCapture out(STDERR_FILENO, dir_);  // the progress lines
  // Goose's set is complete already, so this prints only its "no migrations to run" line; the
  // files still to apply all belong to the call after it.
  ASSERT_OK((*db)->Migrate());
  ASSERT_OK((*db)->MigratePelorn());
  const std::string printed = out.Take();
  EXPECT_NE(printed.find("goose: no migrations to run. current version: " + kLatest),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("OK   20261221140000_ledger.sql"), std::string::npos) << printed;
  auto after = dump((*db)->DB());

  // The service's version table: its lines as they were, and the newer files' after them, the
  // ledger's first; its AUTOINCREMENT counter moves with it, and nothing else does.
  auto& versions = after["pelorn_db_version"];
  ASSERT_EQ(versions.size(), before["pelorn_db_version"].size() + newer);
  // The new rows are the last ones. With 6 rows before and 6 new files there are 12, and index 12
  // - 6 = 6 is the first new one. Column 1 is version_id.
  EXPECT_EQ(versions[versions.size() - newer][1], "20261221140000");
  // Takes the new rows off the end after checking that is_applied, column 2, is 1. What is left
  // must equal the rows from before the upgrade.
  for (std::size_t i = 0; i < newer; ++i) {
    EXPECT_EQ(versions.back()[2], "1");
    versions.pop_back();
  }
  for (auto& counter : before["sqlite_sequence"]) {
    // The name has single quotes within the text because the dump went through quote(). The
    // counter is an integer and has none, so stoul can read it: six new rows move it from 6 to 12.
    if (counter[0] == "'pelorn_db_version'") {
      counter[1] = std::to_string(std::stoul(counter[1]) + newer);
    }
  }
  // Both tables must have no rows. They are then taken out because before has no entry for them;
  // that they exist is checked by the schema list below.
  for (const char* added : {"Ledger", "Changes"}) {
    EXPECT_EQ(after[added], std::vector<std::vector<std::string>>{}) << added;
    after.erase(added);
  }
  // Compares all the remaining tables at once: a missing table, a lost or changed row, or a value
  // with another type would make the maps differ.
  EXPECT_EQ(after, before);

  // The schema of before is all still there, word for word; what is new is the ledger and the
  // indexes of the newer files.
  const auto schema_after = schema((*db)->DB());
  std::vector<std::vector<std::string>> added;
  for (const auto& object : schema_after) {
    // Looks for the whole entry, SQL included, so an old object whose definition had changed would
    // be listed as added and fail the check below.
    if (std::find(schema_before.begin(), schema_before.end(), object) == schema_before.end()) {
      added.push_back({object[0], object[1]});
    }
  }
  EXPECT_EQ(added, (std::vector<std::vector<std::string>>{{"table", "Changes"},
                                                          {"index", "ChangesAsOf"},
                                                          {"index", "InventoryCluster"},
                                                          {"index", "InventoryCreation"},
                                                          {"index", "InventoryDatacenter"},
                                                          {"index", "InventoryDeletion"},
                                                          {"index", "InventoryName"},
                                                          {"index", "InventoryResourcePool"},
                                                          {"index", "InventoryVcenter"},
                                                          {"index", "InventoryVm"},
                                                          {"table", "Ledger"},
                                                          {"index", "LedgerInventory"},
                                                          {"index", "LedgerUpdate"},
                                                          {"index", "UpdatesResourcePool"},
                                                          {"index", "UpdatesUsage"}}));
  // Shows that nothing was dropped: with the 15 additions known, the total is right only if all
  // the earlier objects are still there.
  EXPECT_EQ(schema_after.size(), schema_before.size() + added.size());
  // The order of columns matters as much as their names, since SQLite can search an index only
  // from its leading columns.
  for (const auto& [index, want] : {std::pair<std::string, std::vector<std::vector<std::string>>>{
                                        "InventoryVm", {{"VmId"}, {"Datacenter"}}},
                                    {"UpdatesUsage",
                                     {{"InventoryId"},
                                      {"UpdateTime"},
                                      {"Uid"},
                                      {"NewVcpus"},
                                      {"NewRam"},
                                      {"NewProvisionedDisk"},
                                      {"NewResourcePool"}}}}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(
        Rows((*db)->DB(), "SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno", 1),
        want);
  }
  // SQLite answers with the single row "ok" when it finds no damage; otherwise the rows describe
  // the problems.
  EXPECT_EQ(Rows((*db)->DB(), "PRAGMA integrity_check", 1),
            (std::vector<std::vector<std::string>>{{"ok"}}));
  // Keeps the shutdown message out of the test's own output; its text is checked in the tests of
  // Close.
  testing::FdCapture closing(STDOUT_FILENO, dir_);  // "Shutting database"
  ASSERT_OK((*db)->Close());
}

// The planted table already has a DatacenterId column, so migration 4 gets through its two renames
// and fails at the first column it adds.
TEST_F(MigrateTest, FailureInTheMiddleKeepsEarlierOnesAndLeavesNoTrace) {
  // An "Events" table from elsewhere: migration 3 leaves it alone ("IF NOT EXISTS"), and
  // migration 4's renames succeed before its first ADD COLUMN collides.
  Exec(R"(CREATE TABLE "Events" ("Eid" INTEGER PRIMARY KEY, "Datacenter" TEXT,
          "ComputeResource" TEXT, "DatacenterId" TEXT))");

  const Status st = Up();
  ASSERT_FALSE(st.has_value());
  // The runner sends the file's statements as one query and quotes it whole. Only SQLite's message
  // at the end tells which of the five statements failed.
  EXPECT_EQ(st.error().Text(),
            "ERROR 20240913043145_extend_events.sql: failed to run SQL migration: failed to "
            "execute SQL query \"ALTER TABLE \\\"Events\\\" RENAME COLUMN Datacenter TO "
            "DatacenterName;\\nALTER TABLE \\\"Events\\\" RENAME COLUMN ComputeResource TO "
            "ComputeResourceName;\\nALTER TABLE \\\"Events\\\" ADD COLUMN DatacenterId TEXT;\\n"
            "ALTER TABLE \\\"Events\\\" ADD COLUMN ComputeResourceId TEXT;\\nALTER TABLE "
            "\\\"Events\\\" ADD COLUMN VmName TEXT;\": duplicate column name: DatacenterId");

  // Each file commits by itself together with its version row, so the first three stay recorded,
  // and a later run would start at the fourth.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0/1", "20240912012927/1", "20240912231739/1",
                                                  "20240913021038/1"}));
  // The renames of the failed migration were rolled back with it.
  EXPECT_EQ(Rows(*pool_, "SELECT name FROM pragma_table_info('Events') ORDER BY cid", 1),
            (std::vector<std::vector<std::string>>{
                {"Eid"}, {"Datacenter"}, {"ComputeResource"}, {"DatacenterId"}}));
  const auto texts = Texts(lines_);
  // Three "OK" lines and nothing more: the failed file gets no line and the run no summary. The
  // failure is reported only through the returned status.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(texts[2].starts_with("OK   20240913021038_events.sql ("));
}

// Applies the first file and then records the seventh by hand, as if the five between had been
// skipped. The runner must refuse such a gap instead of filling it in.
TEST_F(MigrateTest, RecordedVersionAboveMissingOnesAppliesNothing) {
  ASSERT_OK(Up(BuiltinMigrations().first(1)));
  Exec("INSERT INTO goose_db_version (version_id, is_applied) VALUES (20240916041639, 1)");
  // Drops the lines of the partial run, so the check at the end sees only the refused one.
  lines_.Clear();

  const Status st = Up();
  ASSERT_FALSE(st.has_value());
  // Lists the files below the highest recorded version that have no row. The eighth,
  // 20240916045259, lies above that version, so it is pending rather than missing.
  EXPECT_EQ(st.error().Text(),
            "error: found 5 missing migrations before current version 20240916041639:\n"
            "\tversion 20240912231739: migrations/20240912231739_extend_updates.sql\n"
            "\tversion 20240913021038: migrations/20240913021038_events.sql\n"
            "\tversion 20240913043145: migrations/20240913043145_extend_events.sql\n"
            "\tversion 20240915015710: migrations/20240915015710_events_type.sql\n"
            "\tversion 20240915232747: migrations/20240915232747_extend_inventory.sql");
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0/1", "20240912012927/1", "20240916041639/1"}));
  // "Events" would come from one of the missing files. Its absence shows that the gap was found
  // before any of them ran.
  EXPECT_TRUE(Rows(*pool_, "SELECT name FROM sqlite_master WHERE name = 'Events'", 1).empty());
  EXPECT_TRUE(lines_.Lines().empty());
}

TEST_F(MigrateTest, VersionTableWithoutAppliedRow) {
  ASSERT_OK(Up(BuiltinMigrations().first(1)));
  // Removes the row for version 0 as well. The only row left says "not applied", so the table
  // exists but gives no version to continue from.
  Exec("DELETE FROM goose_db_version");
  Exec("INSERT INTO goose_db_version (version_id, is_applied) VALUES (20240912012927, 0)");
  const Status st = Up();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kNoNextVersion)) << st.error().Text();
}

TEST_F(MigrateTest, RejectsUnusableFileSets) {
  // The errors rest on the files' paths and appear in full. "x1" is not a number and gets the
  // syntax error, while "-3" is one and fails only the check for values above zero.
  const struct {
    std::vector<MigrationFile> files;
    std::string want;
  } cases[] = {
      {{{"migrations/abc.sql", ""}},
       "could not parse SQL migration file \"migrations/abc.sql\": no filename separator '_' "
       "found"},
      {{{"migrations/x1_a.sql", ""}},
       "could not parse SQL migration file \"migrations/x1_a.sql\": strconv.ParseInt: parsing "
       "\"x1\": invalid syntax"},
      {{{"migrations/0_a.sql", ""}},
       "could not parse SQL migration file \"migrations/0_a.sql\": migration IDs must be greater "
       "than zero"},
      {{{"migrations/-3_a.sql", ""}},
       "could not parse SQL migration file \"migrations/-3_a.sql\": migration IDs must be "
       "greater than zero"},
      {{{"migrations/1_a.sql", ""}, {"migrations/1_b.sql", ""}},
       "goose: duplicate version 1 detected:\nmigrations/1_a.sql\nmigrations/1_b.sql"},
      {{{"other/1_a.sql", ""}}, "migrations directory does not exist"},
      {{{"migrations/README.md", ""}, {"migrations/sub/1_a.sql", ""}}, "no migration files found"},
  };
  // The last case reaches the directory but finds nothing to use in it: README.md is no .sql file,
  // and files in a subdirectory are not considered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    log::PlainLogger plain(lines_.Writer());
    const Status st = MigrateUp(Context::Background(), *pool_, c.files, "migrations", plain);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // Nothing reached the database: not even the version table.
  EXPECT_TRUE(Rows(*pool_, "SELECT name FROM sqlite_master", 1).empty());
}

// Files are parsed as their turn comes, not all in advance, so the mistake in the third doesn't
// keep the first two from being applied.
TEST_F(MigrateTest, EmptyMigrationAndOneThatDoesNotParse) {
  const std::vector<MigrationFile> files = {
      {"migrations/1_empty.sql", "-- +goose Up\n-- +goose Down\nDROP TABLE t;\n"},
      {"migrations/2_two.sql", "-- +goose Up\nCREATE TABLE t (x);\nINSERT INTO t VALUES (1);\n"},
      {"migrations/3_broken.sql", "-- +goose Up\nCREATE TABLE t (x)\n"},
  };
  const Status st = Up(files);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "ERROR 3_broken.sql: failed to parse SQL migration file: failed to parse migration: "
            "state 1, direction: up: unexpected unfinished SQL query: \"CREATE TABLE t (x)\": "
            "missing semicolon?");
  const auto texts = Texts(lines_);
  // A file without statements is reported as "EMPTY" in place of "OK"; the file that failed to
  // parse gets no line.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with("EMPTY 1_empty.sql (")) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("OK   2_two.sql (")) << texts[1];
  // The empty migration is recorded like any other, otherwise it would count as missing on the
  // next run.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0/1", "1/1", "2/1"}));
  // Both statements of the second file ran: the table is there and holds its row.
  EXPECT_EQ(Rows(*pool_, "SELECT x FROM t", 1), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(ParseSQLMigration, SplitsLikeGoose) {
  // Outside a StatementBegin block each statement becomes an entry, comment lines and blank lines
  // are dropped, and a comment after a statement on its line stays. Between StatementBegin and
  // StatementEnd the whole text is one entry, comments and blank lines included. What follows the
  // Down annotation is left out, and CRLF line ends are accepted.
  const struct {
    std::string_view text;
    std::vector<std::string> want;
    // Left out in the cases that should parse. The error texts contain the parser's state numbers,
    // 0 before the Up annotation and 1 after it, so renumbering the states changes them.
    std::string error = "";
  } cases[] = {
      {"-- +goose Up\nCREATE TABLE a (x);\n\n-- c\nCREATE TABLE b (y); -- trailing\n"
       "-- +goose Down\nDROP TABLE a;\n",
       {"CREATE TABLE a (x);", "CREATE TABLE b (y); -- trailing"}},
      {"-- +goose Up\n-- +goose StatementBegin\nCREATE TABLE a (x);\n-- kept inside\n\n"
       "CREATE TABLE b (y);\n-- +goose StatementEnd\n",
       {"CREATE TABLE a (x);\n-- kept inside\n\nCREATE TABLE b (y);"}},
      {"-- +goose Up\n-- +goose Down\nDROP TABLE a;\n", {}},
      {"-- +goose Up\r\nSELECT 1;\r\n", {"SELECT 1;"}},
      {"\n\n", {}, "failed to parse migration: must start with '-- +goose Up' annotation"},
      {"CREATE TABLE a (x);\n",
       {},
       "failed to parse migration: unexpected state 0 on line \"CREATE TABLE a (x);\""},
      {"-- +goose Up\n-- +goose Up\n", {}, "duplicate '-- +goose Up' annotations; stateMachine=1"},
      {"-- +goose Up\n-- +goose StatementBegin\nSELECT 1;\n",
       {},
       "failed to parse migration: missing '-- +goose StatementEnd' annotation"},
      {"-- +goose Up\nSELECT 1\n-- +goose Down\n",
       {},
       "failed to parse migration: state 1, direction: up: unexpected unfinished SQL query: "
       "\"SELECT 1\": missing semicolon?"},
      {"-- +goose Up\n-- +goose Sideways\n",
       {},
       "failed to parse annotation line \"-- +goose Sideways\": unknown annotation"},
      // Annotations this runner has no use for are refused, not ignored.
      {"-- +goose NO TRANSACTION\n-- +goose Up\nVACUUM;\n",
       {},
       "failed to parse annotation line \"-- +goose NO TRANSACTION\": unknown annotation"},
      {"-- +goose Up\n  -- +goose StatementBegin\n",
       {},
       "failed to parse annotation line \"  -- +goose StatementBegin\": \"  -- +goose "
       "StatementBegin\" contains leading whitespace"},
      {"-- +goose Up\n-- +goose StatementEnd\n",
       {},
       "'-- +goose StatementEnd' must be defined after '-- +goose StatementBegin'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSQLMigration(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      // A refused text has no result to compare, and reading *got would be undefined behaviour.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseSQLMigration, BuiltinFilesHoldOneBlockEach) {
  // Goose's set is fixed at eight files here; the test of the service's set checks that one's
  // size.
  ASSERT_EQ(BuiltinMigrations().size(), 8u);
  for (const auto set : {BuiltinMigrations(), PelornMigrations()}) {
    for (const MigrationFile& f : set) {
      SCOPED_TRACE(f.path);
      auto got = ParseSQLMigration(f.text);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // With one block per file, the runner executes a single query for each, and an error message
      // quotes everything the file does.
      EXPECT_EQ(got->size(), 1u);
    }
  }
}

TEST(RoundElapsed, KeepsHundredthsOfTheLargestUnit) {
  using std::chrono::nanoseconds;
  // Durations in nanoseconds. 12'345'600 is 12.3456 ms and becomes 12.35ms. A half goes up:
  // 850'125 is 850.125 µs and gives 850.13µs. 1'001'234 rounds to 1.00 ms, whose zeros are not
  // printed, and 61.999 s carries over to 62 s, hence 1m2s.
  const struct {
    int64_t in;
    std::string want;
  } cases[] = {
      {12'345'600, "12.35ms"},  {850'123, "850.12µs"},    {850'125, "850.13µs"}, {750, "750ns"},
      {1'000, "1µs"},           {1'234'567'891, "1.23s"}, {1'000'000, "1ms"},    {1'001'234, "1ms"},
      {61'999'000'000, "1m2s"}, {3'456, "3.46µs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Compares the formatted text because the rounding is chosen for how the value prints, for
    // example in the parentheses of a progress line.
    EXPECT_EQ(log::FormatDuration(RoundElapsed(nanoseconds(c.in))), c.want);
  }
}

}  // namespace
}  // namespace pelorn::db
