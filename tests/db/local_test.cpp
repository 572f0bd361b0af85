#include "db/local.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db_fixture.h"
#include "support/test_support.h"

namespace pelorn::db {
namespace {

using testing::LogCapture;
using testing::MigratedDB;
using testing::TempDir;

const Context kBg = Context::Background();

// Sets only the fields a test needs and leaves the rest at their defaults. EventTime is a value
// with a validity flag, so {time, true} stores a time rather than NULL.
queries::CreateEventParams Event(std::string cloud_id, int64_t time = 1'726'000'000) {
  queries::CreateEventParams p;
  p.CloudId = std::move(cloud_id);
  p.Source = "https://vc.example.com/sdk";
  p.EventTime = {time, true};
  p.ChainId = "1";
  return p;
}

// The table name is pasted between double quotes because SQL can't bind an identifier as a
// parameter, so it must not hold a quote itself. n starts at -1, which count(*) can't return: a
// failed query is never mistaken for an empty table.
int64_t Count(Database& db, std::string_view table) {
  int64_t n = -1;
  EXPECT_OK(db.DB().QueryRowContext(kBg, "SELECT count(*) FROM \"" + std::string(table) + "\"", {},
                                    [&](queries::RowReader& r) { r.Read(n); }));
  return n;
}

TEST(New, SetsTheSixPragmasInOrder) {
  TempDir dir;
  LogCapture lines;
  log::Logger logger(log::Level::kDebug, log::Logger::Format::kText, lines.Writer());
  auto db = New(logger, dir.File("db.sqlite3"));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const auto pragmas = lines.With("Setting pragma");
  ASSERT_EQ(pragmas.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NE(pragmas[i].find("level=DEBUG"), std::string::npos) << pragmas[i];
    EXPECT_NE(pragmas[i].find("pragma=\"" + std::string(kPragmas[i]) + "\""), std::string::npos)
        << pragmas[i];
  }
  EXPECT_EQ(lines.Lines().size(), 6u);

  // Settings of the connection that serves every later statement.
  const std::pair<std::string_view, std::string> want[] = {
      {"PRAGMA journal_mode", "wal"}, {"PRAGMA busy_timeout", "5000"},
      {"PRAGMA synchronous", "1"},    {"PRAGMA cache_size", "1000000000"},
      {"PRAGMA foreign_keys", "1"},   {"PRAGMA temp_store", "2"},
  };
  // Reading the values back shows that they took effect, not merely that they were sent. SQLite
  // answers some of them as numbers: synchronous 1 is NORMAL and temp_store 2 is MEMORY.
  for (const auto& [sql, value] : want) {
    std::string got;
    ASSERT_OK(
        (*db)->DB().QueryRowContext(kBg, sql, {}, [&](queries::RowReader& r) { r.Read(got); }));
    EXPECT_EQ(got, value) << sql;
  }
}

// SQLite creates a missing database file but not a missing directory, so the file can't be opened
// here.
TEST(New, MissingDirectoryFailsAtTheFirstPragmaAndCreatesNothing) {
  TempDir dir;
  LogCapture lines;
  log::Logger logger(log::Level::kDebug, log::Logger::Format::kText, lines.Writer());
  const auto path = dir.path() / "absent" / "db.sqlite3";
  auto db = New(logger, path.string());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Text(), "unable to open database file");
  EXPECT_EQ(lines.With("Setting pragma").size(), 1u);
  const auto errors = lines.With("failed to execute pragma statement");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(errors[0].find("stmt=\"PRAGMA journal_mode = WAL;\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("error=\"unable to open database file\""), std::string::npos)
      << errors[0];
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST(New, EmptyPathIsAPrivateTemporaryDatabase) {
  LogCapture lines;
  log::Logger logger(log::Level::kInfo, log::Logger::Format::kText, lines.Writer());
  auto db = New(logger, "");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  LogCapture plain_lines;
  log::PlainLogger plain(plain_lines.Writer());
  // A private temporary database belongs to the connection that opened it. The migration, the
  // insert and the query below see the same tables only because they all run on that one
  // connection.
  ASSERT_OK(MigrateUp(kBg, (*db)->DB(), BuiltinMigrations(), "migrations", plain));
  ASSERT_TRUE((*db)->Queries().CreateEvent(kBg, Event("tmp")).has_value());
  // Starts as a text the query can't return, so a column that was never read would fail the
  // comparison.
  std::string file = "?";
  ASSERT_OK((*db)->DB().QueryRowContext(kBg, "SELECT file FROM pragma_database_list", {},
                                        [&](queries::RowReader& r) { r.Read(file); }));
  EXPECT_EQ(file, "");
}

TEST(Migrate, PrintsGooseLinesOnStandardError) {
  TempDir dir;
  LogCapture lines;
  log::Logger logger(log::Level::kInfo, log::Logger::Format::kText, lines.Writer());
  auto db = New(logger, dir.File("db.sqlite3"));
  ASSERT_TRUE(db.has_value());

  ::testing::internal::CaptureStderr();
  const Status first = (*db)->Migrate();
  const std::string first_err = ::testing::internal::GetCapturedStderr();
  ASSERT_OK(first);
  // The leading space is the one that ends the timestamp. The match stops at the parenthesis
  // because the elapsed time after it differs from run to run.
  EXPECT_NE(first_err.find(" OK   20240912012927_init.sql ("), std::string::npos) << first_err;
  EXPECT_NE(first_err.find(" goose: successfully migrated database to version: 20240916045259\n"),
            std::string::npos)
      << first_err;

  ::testing::internal::CaptureStderr();
  const Status second = (*db)->Migrate();
  const std::string second_err = ::testing::internal::GetCapturedStderr();
  ASSERT_OK(second);
  EXPECT_TRUE(
      second_err.ends_with(" goose: no migrations to run. current version: "
                           "20240916045259\n"))
      << second_err;
  // With nothing to apply there is a single line, the summary, and no "OK" line for files applied
  // earlier.
  EXPECT_EQ(std::count(second_err.begin(), second_err.end(), '\n'), 1);
  // Migrate writes its progress to standard error directly, so the logger passed to New has
  // received nothing, not even at info level.
  EXPECT_TRUE(lines.Lines().empty());
}

TEST(Close, PrintsOnStandardOutputWhateverTheLevel) {
  for (const auto level : {log::Level::kDebug, log::Level::kInfo}) {
    SCOPED_TRACE(static_cast<int>(level));
    TempDir dir;
    LogCapture lines;
    log::Logger logger(level, log::Logger::Format::kText, lines.Writer());
    auto db = New(logger, dir.File("db.sqlite3"));
    ASSERT_TRUE(db.has_value());
    ::testing::internal::CaptureStdout();
    const Status st = (*db)->Close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shutting database\n");
    EXPECT_OK(st);
    // The logger does follow its level: closing sends it one line at debug and none at info, while
    // the text on standard output is the same for both.
    EXPECT_EQ(lines.With("msg=test").size(), level == log::Level::kDebug ? 1u : 0u);
  }
}

// Adds nothing to the fixture; it gives the tests below a suite name of their own.
class LocalDBTest : public MigratedDB {};

// A file of an older build (the first set only, with rows) is copied before the upgrade, the copy
// a database of its own with those rows at that version; once migrated, or when new, no copy is
// made. A file that a newer build migrated, in either set, is refused and gets no copy.
TEST_F(LocalDBTest, UpgradeBacksUpOlderFilesAndRefusesNewerOnes) {
  ASSERT_OK(Q().CreateEvent(kBg, Event("before-upgrade")));
  auto copy = db_->PrepareUpgrade();
  ASSERT_OK(copy);
  // The name ends in the version goose's set has reached, which is also the version recorded
  // inside the copy.
  EXPECT_EQ(*copy, path_ + ".bak-20240916045259");
  {
    auto backup = New(logger_, *copy);
    ASSERT_TRUE(backup.has_value()) << backup.error().Text();
    EXPECT_EQ(Count(**backup, "Events"), 1);
    auto version = ReadSetVersion(kBg, (*backup)->DB(), BuiltinMigrations(), "migrations");
    ASSERT_OK(version);
    EXPECT_EQ(version->recorded, 20240916045259);
    auto own = ReadSetVersion(kBg, (*backup)->DB(), PelornMigrations(), "migrations_pelorn",
                              kPelornVersionTable);
    ASSERT_OK(own);
    // The service's set has not run on this file, and its version then reads as 0 rather than as
    // an error.
    EXPECT_EQ(own->recorded, 0);
    // Closing the last connection in write-ahead mode removes the copy's own "-wal" and "-shm"
    // files. Left open, they would turn up in the directory listing at the end.
    ASSERT_OK((*backup)->Close());
  }
  EXPECT_FALSE(std::filesystem::exists(*copy + ".partial"));

  ::testing::internal::CaptureStderr();
  // Brings the file up to date in both sets and creates pelorn_db_version, which the loop below
  // needs to insert into.
  ASSERT_OK(db_->MigratePelorn());
  (void)::testing::internal::GetCapturedStderr();
  auto again = db_->PrepareUpgrade();
  ASSERT_OK(again);
  EXPECT_EQ(*again, "");

  // A directory of its own keeps this second database out of the listing of dir_ at the end.
  TempDir fresh;
  auto empty = New(logger_, fresh.File("db.sqlite3"));
  ASSERT_TRUE(empty.has_value());
  auto none = (*empty)->PrepareUpgrade();
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");
  ASSERT_OK((*empty)->Close());

  // Plants a version above that of every known file in one table at a time. The row is deleted
  // again at the end of each round, so the second refusal can come only from the second table.
  for (const std::string table : {"goose_db_version", "pelorn_db_version"}) {
    SCOPED_TRACE(table);
    ASSERT_OK(db_->DB().ExecContext(
        kBg, "INSERT INTO " + table + " (version_id, is_applied) VALUES (29991231000000, 1)", {}));
    auto refused = db_->PrepareUpgrade();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(kNewerSchema));
    EXPECT_NE(refused.error().Text().find(table + " records version 29991231000000"),
              std::string::npos)
        << refused.error().Text();
    ASSERT_OK(db_->DB().ExecContext(
        kBg, "DELETE FROM " + table + " WHERE version_id = 29991231000000", {}));
  }
  std::set<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    beside.insert(e.path().filename().string());
  }
  // One copy in all: neither the repeated call nor the two refusals left a file behind.
  EXPECT_EQ(beside, (std::set<std::string>{"db.sqlite3", "db.sqlite3-shm", "db.sqlite3-wal",
                                           "db.sqlite3.bak-20240916045259"}));
}

TEST_F(LocalDBTest, WriteAheadLogWhileOpenAndClosedAfterClose) {
  std::string mode;
  ASSERT_OK(db_->DB().QueryRowContext(kBg, "PRAGMA journal_mode", {},
                                      [&](queries::RowReader& r) { r.Read(mode); }));
  EXPECT_EQ(mode, "wal");
  // SQLite keeps these two files beside the database while it is open in write-ahead mode.
  EXPECT_TRUE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path_ + "-shm"));

  ::testing::internal::CaptureStdout();
  ASSERT_OK(db_->Close());
  ::testing::internal::GetCapturedStdout();
  auto st = Q().CreateEvent(kBg, Event("late"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kDatabaseClosed));
  // The callback would succeed, so the error has to come from InTx itself.
  const Status tx = db_->InTx(kBg, [](queries::Queries&) { return Ok(); });
  ASSERT_FALSE(tx.has_value());
  EXPECT_TRUE(tx.error().Is(kDatabaseClosed));
}

TEST_F(LocalDBTest, HandsOutTheSameObjects) {
  // Compared by address: repeated calls must return the same object, not an equal one.
  EXPECT_EQ(&db_->Queries(), &db_->Queries());
  EXPECT_EQ(&db_->DB(), &db_->DB());
  EXPECT_EQ(&db_->Logger(), &logger_);
}

TEST_F(LocalDBTest, InTxCommitsOrRollsBackAsAWhole) {
  ASSERT_OK(db_->InTx(kBg, [](queries::Queries& q) -> Status {
    auto a = q.CreateEvent(kBg, Event("a"));
    if (!a) return a.error();
    return q.UpdateEventsProcessed(kBg, a->Eid);
  }));
  // The callback's error must come back from InTx in a form that Is still recognises.
  const Error boom("boom");
  const Status failed = db_->InTx(kBg, [&](queries::Queries& q) -> Status {
    if (auto b = q.CreateEvent(kBg, Event("b")); !b) return b.error();
    return boom;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(boom));
  EXPECT_EQ(Count(*db_, "Events"), 1);
  // Empty for two reasons: "a" was marked processed in the committed transaction, and "b" went
  // with the rollback. Had either transaction been applied only in part, one of them would be
  // listed.
  auto listed = Q().ListUnprocessedEvents(kBg, {0, true});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_F(LocalDBTest, NoStatementSlipsIntoATransaction) {
  std::thread other;
  std::atomic<bool> done{false};
  int64_t other_eid = 0;
  int64_t last_tx_eid = 0;
  ASSERT_OK(db_->InTx(kBg, [&](queries::Queries& q) -> Status {
    if (auto a = q.CreateEvent(kBg, Event("tx-1")); !a) return a.error();
    // Uses Q(), not the transaction's q, from another thread, so this insert must wait until the
    // transaction ends.
    other = std::thread([&] {
      auto r = Q().CreateEvent(kBg, Event("outside"));
      EXPECT_TRUE(r.has_value());
      if (r) other_eid = r->Eid;
      done = true;
    });
    // Gives the other thread time to reach its insert. If it is slow to start, the check below
    // proves less but doesn't fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    auto b = q.CreateEvent(kBg, Event("tx-2"));
    if (!b) return b.error();
    last_tx_eid = b->Eid;
    return Ok();
  }));
  // Joined only after InTx has returned: the thread can't finish before the transaction does, so
  // joining inside the callback would deadlock.
  other.join();
  // If "tx-1" gets id 1, "tx-2" gets 2 and "outside" 3. Had the outside insert slipped in, it
  // would hold 2 and "tx-2" 3, and the sum would not match.
  EXPECT_EQ(other_eid, last_tx_eid + 1);
}

TEST_F(LocalDBTest, ConcurrentWritersAreAllServed) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Mixes three kinds of access: each thread makes 50 inserts, 5 listings (i = 0, 10, ..., 40)
    // and 8 transactions (i = 0, 7, ..., 49). t is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = Q().CreateEvent(kBg, Event("t" + std::to_string(t) + "-" + std::to_string(i)));
        // A failed ASSERT leaves only this thread's lambda; the ids it didn't add then show in the
        // totals below.
        ASSERT_TRUE(e.has_value()) << e.error().Text();
        // No lock is needed: each thread appends only to its own vector, and the outer one was
        // sized before the threads started.
        ids[t].push_back(e->Eid);
        if (i % 10 == 0) {
          auto listed = Q().ListUnprocessedEvents(kBg, {0, true});
          ASSERT_TRUE(listed.has_value()) << listed.error().Text();
        }
        if (i % 7 == 0) {
          ASSERT_OK(db_->InTx(
              kBg, [&](queries::Queries& q) { return q.UpdateEventsProcessed(kBg, e->Eid); }));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& v : ids) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  // A set drops duplicates, so 400 entries mean that no two of the 8 * 50 inserts were given the
  // same id.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(Count(*db_, "Events"), kThreads * kEach);
}

}  // namespace
}  // namespace pelorn::db
