/*
 * Checks the PostgreSQL migrations by running them on a real server and comparing the outcome with
 * SQLite's. Both databases are migrated, their catalogs are reduced to one common Schema form, and
 * the schemas and the progress lines must then be equal. Further tests migrate a second time,
 * migrate from several connections at once, and run a set whose second file fails. They look at
 * the version tables, which record what was applied, and at the advisory lock, which must be free
 * once migrating has ended.
 */
#include "db/pg/migrate.h"

#include <cstdlib>
#include <ctime>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/migration_files.h"
#include "db/pool.h"
#include "pg_fixture.h"
#include "support/log_capture.h"

namespace pelorn::db::pg {
namespace {

using testing::LogCapture;
using Table = std::vector<std::vector<std::string>>;

// Each plain-logger line without its time prefix, and with the elapsed time of an applied
// file's line left out: the only part that differs between two runs.
std::vector<std::string> Progress(const LogCapture& lines) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  // Turns "OK   1_first.sql (1.25ms)" into "OK   1_first.sql (…)"; a line without a duration at
  // its end stays as it is.
  static const std::regex elapsed(R"( \(\d+(\.\d+)?(ns|µs|ms|s)\)$)");
  std::vector<std::string> out;
  for (std::string l : lines.Lines()) {
    // The newline goes first, so that the elapsed pattern, anchored at the end, meets the closing
    // parenthesis.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    l = std::regex_replace(l, prefix, "");
    out.push_back(std::regex_replace(l, elapsed, " (…)"));
  }
  return out;
}

// What a schema holds, in a form both databases can give: each table's columns in order (name,
// type in PostgreSQL's words, "pk" or NOT NULL or NULL), each index created by name (table,
// columns, partial or not) and each unique key that is not an index of its own.
struct Schema {
  std::map<std::string, Table> tables;
  std::map<std::string, std::vector<std::string>> indexes;
  // Written as "table(col,col)" without the index's name, since each database makes up its own
  // name for a constraint's index.
  std::set<std::string> unique_keys;
  bool operator==(const Schema&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Schema's namespace;
// without it a mismatch would not print as readable tables.
void PrintTo(const Schema& s, std::ostream* os) {
  for (const auto& [name, cols] : s.tables) {
    *os << "\ntable " << name << ":";
    for (const auto& c : cols) *os << " [" << c[0] << " " << c[1] << " " << c[2] << "]";
  }
  for (const auto& [name, def] : s.indexes) {
    *os << "\nindex " << name << ":";
    for (const auto& d : def) *os << " " << d;
  }
  for (const auto& k : s.unique_keys) *os << "\nunique " << k;
}

// Returns every value as text, with NULL as the word "NULL". The caller passes the number of
// columns its SELECT yields, because the callback reads that many from each row, left to right.
Table sqliteRows(Pool& pool, const std::string& sql, int columns) {
  Table rows;
  auto st = pool.QueryContext(Context::Background(), sql, {}, [&](queries::RowReader& r) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < columns; ++i) {
      queries::NullableString v;
      r.Read(v);
      row.push_back(v.Valid ? v.String : "NULL");
    }
    return Ok();
  });
  // A failed query marks the test as failed but does not stop it; the caller goes on with the rows
  // read so far.
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return rows;
}

// Builds the common form from SQLite's own catalog: first the columns of each table, then its
// indexes.
Schema sqliteSchema(Pool& pool) {
  // SQLite's declared types, as the PostgreSQL files translate them.
  const std::map<std::string, std::string> types = {
      {"INTEGER", "bigint"},
      {"TEXT", "text"},
      {"REAL", "double precision"},
      {"TIMESTAMP", "timestamp without time zone"},
  };
  Schema s;
  for (const auto& t : sqliteRows(
           pool, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
           1)) {
    for (const auto& c : sqliteRows(
             pool, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + t[0] + "')",
             4)) {
      // at() throws for a declared type not in the map, so a migration that brings in a new type
      // needs an entry above.
      std::string type = types.at(c[1]);
      // goose's own PostgreSQL table keeps the flag as a boolean.
      if (c[0] == "is_applied") type = "boolean";
      // The pk column is the position within the primary key, 0 for none, so it is tested against
      // "0" and wins over NOT NULL: an INTEGER with notnull 1 and pk 1 becomes "bigint", "pk".
      s.tables[t[0]].push_back({c[0], type,
                                c[3] != "0"   ? "pk"
                                : c[2] == "1" ? "NOT NULL"
                                              : "NULL"});
    }
  }
  for (const auto& ix : sqliteRows(
           pool, "SELECT name, tbl_name, sql IS NULL FROM sqlite_schema WHERE type = 'index'", 3)) {
    std::string cols;
    // Sorting by seqno keeps the key's column order, so an index on (a,b) does not equal one on
    // (b,a).
    for (const auto& c : sqliteRows(
             pool, "SELECT name FROM pragma_index_info('" + ix[0] + "') ORDER BY seqno", 1)) {
      cols += (cols.empty() ? "" : ",") + c[0];
    }
    if (ix[2] == "1") {  // SQLite's own index behind a UNIQUE constraint
      s.unique_keys.insert(ix[1] + "(" + cols + ")");
      continue;
    }
    // Whether an index is partial is listed per table, so the table's list is narrowed to this
    // index; at(0) throws if it is not there.
    const auto partial = sqliteRows(
        pool, "SELECT partial FROM pragma_index_list('" + ix[1] + "') WHERE name = '" + ix[0] + "'",
        1);
    s.indexes[ix[0]] = {ix[1], cols, partial.at(0).at(0) == "1" ? "partial" : "full"};
  }
  return s;
}

class PgMigrateTest : public PgTest {
 protected:
  Schema pgSchema(Conn& conn) {
    Schema s;
    // The left joins keep columns that belong to no primary key, which then come out as NOT NULL
    // or NULL. Sorting by ordinal position matters, since Schema compares a table's columns in
    // order.
    for (const auto& c : Strings(conn, R"(
        SELECT c.table_name, c.column_name, c.data_type,
               CASE WHEN k.column_name IS NOT NULL THEN 'pk'
                    WHEN c.is_nullable = 'NO' THEN 'NOT NULL' ELSE 'NULL' END,
               c.is_identity
        FROM information_schema.columns c
        LEFT JOIN information_schema.table_constraints t
          ON t.table_schema = c.table_schema AND t.table_name = c.table_name
         AND t.constraint_type = 'PRIMARY KEY'
        LEFT JOIN information_schema.key_column_usage k
          ON k.constraint_name = t.constraint_name AND k.table_schema = c.table_schema
         AND k.column_name = c.column_name
        WHERE c.table_schema = current_schema()
        ORDER BY c.table_name, c.ordinal_position)")) {
      // Every row id is an identity, as SQLite's INTEGER PRIMARY KEY numbers rows by itself.
      EXPECT_EQ(c[4] == "YES", c[3] == "pk") << c[0] << "." << c[1];
      s.tables[c[0]].push_back({c[1], c[2], c[3]});
    }
    // Key columns are numbered as they are unnested and joined back in that order, the counterpart
    // of seqno on the SQLite side. Booleans arrive as "t" and "f".
    for (const auto& ix : Strings(conn, R"(
        SELECT i.relname, t.relname, x.indpred IS NOT NULL,
               (SELECT string_agg(a.attname, ',' ORDER BY k.n)
                FROM unnest(x.indkey) WITH ORDINALITY AS k(attnum, n)
                JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum),
               EXISTS (SELECT 1 FROM pg_constraint WHERE conindid = x.indexrelid),
               x.indisprimary
        FROM pg_index x
        JOIN pg_class i ON i.oid = x.indexrelid
        JOIN pg_class t ON t.oid = x.indrelid
        WHERE t.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()))")) {
      if (ix[5] == "t") continue;  // the row id's key, SQLite's rowid
      // An index behind a constraint goes in by its columns alone, as the SQLite side does for an
      // index that has no SQL text.
      if (ix[4] == "t") {
        s.unique_keys.insert(ix[1] + "(" + ix[3] + ")");
        continue;
      }
      s.indexes[ix[0]] = {ix[1], ix[3], ix[2] == "t" ? "partial" : "full"};
    }
    return s;
  }

  // Each set's recorded versions in the order they were recorded.
  Table versions(Conn& conn) {
    Table out;
    // Each table gives one row that starts with its name, such as {"goose_db_version", "0/t",
    // "1/t"}; allVersions builds the same shape.
    for (const char* table : {"goose_db_version", "pelorn_db_version"}) {
      out.push_back({table});
      for (const auto& row : Strings(
               conn, std::string("SELECT version_id, is_applied FROM ") + table + " ORDER BY id")) {
        out.back().push_back(row[0] + "/" + row[1]);
      }
    }
    return out;
  }

  // What both sets' tables must hold once every file is applied, each version once.
  static Table allVersions() {
    Table out;
    for (const auto& [table, files] : {std::pair{"goose_db_version", PgBuiltinMigrations()},
                                       std::pair{"pelorn_db_version", PgPelornMigrations()}}) {
      // Version 0 is the row a version table starts with, before any file is applied.
      out.push_back({table, "0/t"});
      for (const MigrationFile& f : files) {
        // "set/2_second.sql" gives the base "2_second.sql" and the version "2", recorded as "2/t".
        // The files' order in the set is taken as the order of applying them.
        const std::string_view base = f.path.substr(f.path.rfind('/') + 1);
        out.back().push_back(std::string(base.substr(0, base.find('_'))) + "/t");
      }
    }
    return out;
  }
};

TEST_F(PgMigrateTest, FreshDatabaseGetsTheSqliteSchemaAndTheSameProgressLines) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  // Far from UTC, so that a version stamped in the session's local time shows.
  ASSERT_OK(conn->ExecScript("SET TimeZone = 'Pacific/Kiritimati'"));
  LogCapture pg_lines;
  log::PlainLogger pg_out(pg_lines.Writer());
  ASSERT_OK(Migrate(*conn, pg_out));
  // The epoch of a timestamp without time zone is counted as if it were UTC. The session is 14
  // hours ahead, so a local stamp would be 50400 seconds off, far beyond the 3600 allowed.
  const int64_t now = std::time(nullptr);
  for (const auto& row :
       Strings(*conn,
               "SELECT extract(epoch FROM tstamp)::bigint FROM goose_db_version UNION ALL "
               "SELECT extract(epoch FROM tstamp)::bigint FROM pelorn_db_version")) {
    EXPECT_LT(std::abs(std::stoll(row[0]) - now), 3600) << "stamped in UTC as SQLite does";
  }

  // Declared before the pool, so the directory outlives the database file opened in it.
  testing::TempDir dir;
  auto pool = Pool::New("file:" + dir.File("db.sqlite3"));
  ASSERT_OK(pool);
  LogCapture sqlite_lines;
  log::PlainLogger sqlite_out(sqlite_lines.Writer());
  // The two sets run in the order the PostgreSQL side reports them, because the progress lines are
  // compared as one sequence.
  ASSERT_OK(
      MigrateUp(Context::Background(), **pool, BuiltinMigrations(), "migrations", sqlite_out));
  ASSERT_OK(MigrateUp(Context::Background(), **pool, PelornMigrations(), "migrations_pelorn",
                      sqlite_out, kPelornVersionTable));

  const Schema want = sqliteSchema(**pool);
  // Two empty schemas would also be equal, so the comparison below only counts if there are
  // tables.
  EXPECT_FALSE(want.tables.empty());
  EXPECT_EQ(pgSchema(*conn), want);
  EXPECT_EQ(versions(*conn), allVersions());
  EXPECT_EQ(Progress(pg_lines), Progress(sqlite_lines));
  (void)(*pool)->Close();
}

TEST_F(PgMigrateTest, MigratingAgainChangesNothing) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  LogCapture first;
  log::PlainLogger first_out(first.Writer());
  ASSERT_OK(Migrate(*conn, first_out));
  const Schema schema = pgSchema(*conn);
  // The stamps are included so that a row deleted and written again shows, even if its version is
  // the same.
  const Table recorded = Strings(*conn,
                                 "SELECT id, version_id, tstamp FROM goose_db_version "
                                 "UNION ALL SELECT id, version_id, tstamp FROM "
                                 "pelorn_db_version ORDER BY 1, 2");

  // A new connection, as the next start of the service would make.
  auto again = Connect();
  ASSERT_NE(again, nullptr);
  LogCapture second;
  log::PlainLogger second_out(second.Writer());
  ASSERT_OK(Migrate(*again, second_out));
  // Takes the version from the last file's name; the set must not be empty, as back() needs an
  // element.
  const auto newest = [](std::span<const MigrationFile> files) {
    const std::string_view base = files.back().path.substr(files.back().path.rfind('/') + 1);
    return std::string(base.substr(0, base.find('_')));
  };
  EXPECT_EQ(Progress(second),
            (std::vector<std::string>{
                "goose: no migrations to run. current version: " + newest(PgBuiltinMigrations()),
                "goose: no migrations to run. current version: " + newest(PgPelornMigrations())}));
  EXPECT_EQ(pgSchema(*again), schema);
  EXPECT_EQ(Strings(*again,
                    "SELECT id, version_id, tstamp FROM goose_db_version "
                    "UNION ALL SELECT id, version_id, tstamp FROM "
                    "pelorn_db_version ORDER BY 1, 2"),
            recorded);
}

TEST_F(PgMigrateTest, InstancesStartingTogetherApplyEachFileOnce) {
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kInstances; ++i) {
    conns.push_back(Connect());
    ASSERT_NE(conns.back(), nullptr);
  }
  std::vector<std::unique_ptr<LogCapture>> lines;
  // Sized up front, so that each thread assigns only its own slot.
  std::vector<Status> results(kInstances);
  std::latch start(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    lines.push_back(std::make_unique<LogCapture>());
    threads.emplace_back([&, i] {
      log::PlainLogger out(lines[i]->Writer());
      // Holds every thread until all four have arrived, so that the Migrate calls compete for the
      // lock instead of running one after another.
      start.arrive_and_wait();
      results[i] = Migrate(*conns[i], out);
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE(i);
    EXPECT_OK(results[i]);
    // Whoever came second found the other's work done: an instance either applied a set or
    // found nothing to run, never part of one.
    const auto progress = Progress(*lines[i]);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(progress.back().starts_with("goose: ")) << progress.back();
  }
  auto check = Connect();
  ASSERT_NE(check, nullptr);
  // A file applied by two instances would show here as a repeated version.
  EXPECT_EQ(versions(*check), allVersions());
  // No instance holds the lock any more.
  const queries::Arg key[] = {kMigrationLockKey};
  // Asked from a separate connection, since a session can take an advisory lock it already holds
  // again. The instances' connections are still open, so a lock left behind would make this "f".
  auto free = check->Exec("SELECT pg_try_advisory_lock($1)", key);
  ASSERT_OK(free);
  EXPECT_EQ(free->Text(0, 0), "t");
}

TEST_F(PgMigrateTest, FailingFileIsRolledBackAndLeavesTheLockFree) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  // The second file creates its table before the statement that fails, so there is something to
  // roll back.
  const MigrationFile files[] = {
      {"set/1_first.sql",
       "-- +goose Up\nCREATE TABLE \"First\" (\"Id\" BIGINT);\n-- +goose Down\nDROP TABLE "
       "\"First\";\n"},
      {"set/2_second.sql",
       "-- +goose Up\nCREATE TABLE \"Second\" (\"Id\" BIGINT);\nSELECT * FROM \"Nowhere\";\n"},
  };
  LogCapture lines;
  log::PlainLogger out(lines.Writer());
  Status st = MigrateUp(*conn, files, "set", out, "set_version");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "ERROR 2_second.sql: failed to run SQL migration: failed to execute SQL query "
            "\"SELECT * FROM \\\"Nowhere\\\";\": relation \"Nowhere\" does not exist (SQLSTATE "
            "42P01)");
  EXPECT_EQ(Progress(lines), std::vector<std::string>{"OK   1_first.sql (…)"});
  // Version 1 stays recorded although the run failed: each file is committed by itself, and 2 is
  // missing.
  EXPECT_EQ(Strings(*conn, "SELECT version_id FROM set_version ORDER BY id"),
            (Table{{"0"}, {"1"}}));
  // to_regclass gives NULL for an unknown table instead of an error. The inner double quotes keep
  // the capitals, without which the name would be folded to lower case.
  EXPECT_EQ(Strings(*conn,
                    "SELECT to_regclass('\"First\"') IS NOT NULL, "
                    "to_regclass('\"Second\"') IS NOT NULL"),
            (Table{{"t", "f"}}));
  EXPECT_FALSE(conn->InTransaction());

  // A second session again, while the first is still open and could still be holding the lock.
  auto other = Connect();
  ASSERT_NE(other, nullptr);
  const queries::Arg key[] = {kMigrationLockKey};
  auto free = other->Exec("SELECT pg_try_advisory_lock($1)", key);
  ASSERT_OK(free);
  EXPECT_EQ(free->Text(0, 0), "t");
}

}  // namespace
}  // namespace pelorn::db::pg
