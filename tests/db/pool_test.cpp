/*
 * Checks how the pool shares one SQLite connection between callers: statements, transactions,
 * queued writes, cancellation, lock waits and closing. The fixture opens a pool on a file in a
 * temporary directory, and the helpers send SQL through it and read single integers back. Many
 * tests hold the connection with a transaction, start threads that must wait for it, then release
 * it and compare both the returned statuses and the stored rows. Threads write their results into
 * places of their own, which are read only after the join. Short sleeps give those threads time to
 * reach the pool before the next step.
 */
#include "db/pool.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.h"
#include "support/test_support.h"

namespace pelorn::db {
namespace {

using queries::Arg;
using queries::RowReader;
using testing::TempDir;

// The order of the members matters: path_ is built from dir_, and the pool, declared last, is
// destroyed first, before the directory that holds its file.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::New("file:" + path_);
    ASSERT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
  }

  Status Exec(std::string_view sql, std::span<const Arg> args = {}) {
    return pool_->ExecContext(bg_, sql, args);
  }

  // Reads the first column of a single row. An SQL error, a missing row or a value that is not an
  // integer comes back as the error, so callers that dereference the result rely on the query
  // succeeding.
  Result<int64_t> Int(std::string_view sql) {
    int64_t v = 0;
    auto st = pool_->QueryRowContext(bg_, sql, {}, [&](RowReader& r) { r.Read(v); });
    if (!st) return st.error();
    return v;
  }

  TempDir dir_;
  std::string path_ = dir_.File("pool.sqlite3");
  const Context bg_ = Context::Background();
  std::unique_ptr<Pool> pool_;
};

TEST_F(PoolTest, OpensTheFileAtTheFirstStatementOnly) {
  // Creating the pool in SetUp must not touch the disk; the ping is the first use that needs the
  // file.
  EXPECT_FALSE(std::filesystem::exists(path_));
  ASSERT_OK(pool_->PingContext(bg_));
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(PoolTest, RunsEveryStatementOfATextAndBindsArgumentsInTurn) {
  // Shared out across the whole text: CREATE TABLE takes none, the first INSERT takes 7 and
  // "seven", and the second takes 2.5. The comment at the end is not a statement and takes none.
  const Arg args[] = {int64_t{7}, std::string_view("seven"), 2.5};
  ASSERT_OK(
      Exec("CREATE TABLE t (a, b); INSERT INTO t VALUES (?, ?);\n"
           "INSERT INTO t VALUES (?, NULL); -- done",
           args));
  EXPECT_EQ(*Int("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(*Int("SELECT a FROM t WHERE b = 'seven'"), 7);
  // A query followed only by comments still counts as a single query.
  EXPECT_EQ(*Int("SELECT count(*) FROM t; -- trailing\n/* and more */"), 2);

  const Arg one[] = {int64_t{1}};
  const Status st = Exec("INSERT INTO t VALUES (?, ?)", one);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "sql: expected 2 arguments, got 1");
  const Status extra = Exec("DELETE FROM t", one);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().Text(), "sql: expected 0 arguments, got 1");
  const Status only_comment = Exec("-- nothing to run", one);
  ASSERT_FALSE(only_comment.has_value());
  EXPECT_EQ(only_comment.error().Text(), "sql: expected 0 arguments, got 1");
  // Still two rows: a wrong number of arguments must leave no effect behind, neither a half-filled
  // row nor the DELETE that had one argument too many.
  EXPECT_EQ(*Int("SELECT count(*) FROM t"), 2);
}

TEST_F(PoolTest, ReportsSQLiteErrorsInItsOwnWords) {
  const Status st = Exec("SELEC 1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "near \"SELEC\": syntax error");
  ASSERT_OK(Exec("CREATE TABLE t (a NOT NULL)"));
  const Status nn = Exec("INSERT INTO t VALUES (NULL)");
  ASSERT_FALSE(nn.has_value());
  EXPECT_EQ(nn.error().Text(), "NOT NULL constraint failed: t.a");
}

TEST_F(PoolTest, ReadsColumnsAsTheRecordMembersAskOrFails) {
  // The column has no declared type, so SQLite keeps each literal as it is: '42' stays text and
  // 3.0 stays a real number. The conversion to the requested type therefore happens while reading.
  ASSERT_OK(Exec("CREATE TABLE t (x)"));
  const struct {
    std::string_view value;  // SQL literal stored in x
    std::string want;        // reading it as int64, then as text; "" when both succeed
    bool as_int;
  } cases[] = {
      {"NULL",
       "sql: Scan error on column index 0, name \"x\": converting NULL to int64 is "
       "unsupported",
       true},
      {"NULL",
       "sql: Scan error on column index 0, name \"x\": converting NULL to string is "
       "unsupported",
       false},
      {"'abc'",
       "sql: Scan error on column index 0, name \"x\": converting driver.Value type "
       "string (\"abc\") to a int64: invalid syntax",
       true},
      {"'42'", "", true},
      {"3.0", "", true},
      {"12", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.as_int ? " as int" : " as text"));
    ASSERT_OK(
        Exec(std::string("DELETE FROM t; INSERT INTO t VALUES (") + std::string(c.value) + ")"));
    // Read returns nothing to the callback. A failed conversion shows up as the status of the
    // whole query.
    auto st = pool_->QueryRowContext(bg_, "SELECT x FROM t", {}, [&](RowReader& r) {
      if (c.as_int) {
        int64_t v = 0;
        r.Read(v);
      } else {
        std::string v;
        r.Read(v);
      }
    });
    if (c.want.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }

  // Too few or too many members for the row.
  const Status few = pool_->QueryRowContext(bg_, "SELECT 1, 2", {}, [](RowReader& r) {
    int64_t a = 0;
    r.Read(a);
  });
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().Text(), "sql: expected 2 destination arguments in Scan, not 1");
  const Status many = pool_->QueryRowContext(bg_, "SELECT 1", {}, [](RowReader& r) {
    int64_t a = 0, b = 0;
    r.Read(a);
    r.Read(b);
  });
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Text(), "sql: expected 1 destination arguments in Scan, not 2");
}

TEST_F(PoolTest, OneRowWithoutARowIsNoRows) {
  const Status st = pool_->QueryRowContext(bg_, "SELECT 1 WHERE 0", {}, [](RowReader&) {});
  ASSERT_FALSE(st.has_value());
  // An empty result has its own error value, so callers can tell "not found" from a failed query.
  EXPECT_TRUE(st.error().Is(queries::kNoRows));
}

TEST_F(PoolTest, KeptStatementsFollowSchemaChanges) {
  ASSERT_OK(Exec("CREATE TABLE t (a); INSERT INTO t VALUES (1)"));
  // The same text is run before and after the ALTER TABLE. A prepared statement reused without
  // regard to the new schema would still give one column, and the second callback, which reads
  // two, would fail.
  const std::string_view sql = "SELECT * FROM t";
  int64_t before = 0;
  ASSERT_OK(pool_->QueryRowContext(bg_, sql, {}, [&](RowReader& r) { r.Read(before); }));
  ASSERT_OK(Exec("ALTER TABLE t ADD COLUMN b DEFAULT 5"));
  int64_t a = 0, b = 0;
  ASSERT_OK(pool_->QueryRowContext(bg_, sql, {}, [&](RowReader& r) {
    r.Read(a);
    r.Read(b);
  }));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 5);
}

TEST_F(PoolTest, StatementsInsideARowLoopShareTheConnection) {
  auto tx = pool_->BeginTx(bg_);
  ASSERT_TRUE(tx.has_value());
  Tx& t = **tx;
  ASSERT_OK(t.ExecContext(bg_, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)", {}));
  int64_t sum = 0;
  // The inner statement has the same text as the outer one, which is still running.
  const std::string_view sql = "SELECT x FROM t ORDER BY x";
  ASSERT_OK(t.QueryContext(bg_, sql, {}, [&](RowReader& r) -> Status {
    int64_t x = 0;
    r.Read(x);
    return t.QueryRowContext(bg_, sql, {}, [&](RowReader& inner) {
      int64_t first = 0;
      inner.Read(first);
      // Each outer row adds ten times its own value plus the first value of a fresh inner query:
      // 11 + 21 + 31 = 63. If both loops used one prepared statement, the inner query would
      // disturb the position of the outer one and the sum would differ.
      sum += x * 10 + first;
    });
  }));
  EXPECT_EQ(sum, 63);
  ASSERT_OK(t.Commit());
  const Status again = t.ExecContext(bg_, "SELECT 1", {});
  ASSERT_FALSE(again.has_value());
  // Once committed, the transaction object refuses both further statements and a rollback with the
  // same error.
  EXPECT_TRUE(again.error().Is(kTxDone));
  EXPECT_TRUE(t.Rollback().error().Is(kTxDone));
}

TEST_F(PoolTest, ATransactionHoldsTheConnectionUntilItEnds) {
  ASSERT_OK(Exec("CREATE TABLE t (x)"));
  std::atomic<bool> inserted{false};
  // Declared outside the block because the join has to come after the transaction is destroyed.
  // The thread waits for the connection, so joining it inside the block would never finish.
  std::thread other;
  {
    auto tx = pool_->BeginTx(bg_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx.has_value());
    ASSERT_OK((*tx)->ExecContext(bg_, "INSERT INTO t VALUES (1)", {}));
    other = std::thread([&] {
      EXPECT_OK(Exec("INSERT INTO t VALUES (2)"));
      inserted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The second insert must still be waiting after 50 ms, although the holder is idle at that
    // moment.
    EXPECT_FALSE(inserted.load());
    ASSERT_OK((*tx)->ExecContext(bg_, "INSERT INTO t VALUES (3)", {}));
    // Destroyed without Commit: rolls back and gives the connection back.
  }
  other.join();
  // With only the row 2 left, group_concat gives "2", which reads as an integer. Had the rows of
  // the abandoned transaction survived, the text would hold commas and the conversion would fail.
  EXPECT_EQ(*Int("SELECT group_concat(x) FROM t"), 2);
}

// Statements sent while the connection is taken queue up and then run together, in one
// transaction; each must still get exactly the outcome it would have had alone.
class PoolQueueTest : public PoolTest {
 protected:
  struct Call {
    std::string sql;
    int64_t x;
  };

  void SetUp() override {
    PoolTest::SetUp();
    // WAL mode comes first, because the tests measure the log file that it creates.
    ASSERT_OK(Exec("PRAGMA journal_mode = WAL"));
    ASSERT_OK(Exec("CREATE TABLE t (x INTEGER UNIQUE)"));
    // Besides preparing the statements, these two calls store 0 and -1. A later insert of 0 is
    // then a sure conflict, and every total below counts these two rows.
    ASSERT_OK(Exec(kInsert, std::vector<Arg>{int64_t{0}}));  // prepared and kept from now on
    ASSERT_OK(Exec(kInsertOrRollback, std::vector<Arg>{int64_t{-1}}));
  }

  // Runs every call on a thread of its own while a transaction holds the connection, so that
  // all of them are queued when it is given back. Gives each call's outcome.
  std::vector<Status> RunQueued(const std::vector<Call>& calls) {
    // Sized before any thread starts, so each thread can write to its own element without a lock
    // and no element moves.
    std::vector<Status> results(calls.size(), Ok());
    std::vector<std::thread> threads;
    {
      auto tx = pool_->BeginTx(bg_);
      EXPECT_TRUE(tx.has_value());
      for (std::size_t i = 0; i < calls.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
          const Arg args[] = {calls[i].x};
          results[i] = Exec(calls[i].sql, args);
        });
      }
      // Time for all the threads to reach the queue. The commit that follows gives the connection
      // back and lets the queued calls go together.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_OK((*tx)->Commit());
    }
    for (auto& t : threads) t.join();
    return results;
  }

  // Frames in the write-ahead log: every commit appends at least one.
  std::uintmax_t WalFrames() const {
    const auto size = std::filesystem::file_size(path_ + "-wal");
    // A write-ahead log starts with a header of 32 bytes, and each frame is a page with 24 bytes
    // in front of it. With pages of 4096 bytes, a log of 12392 bytes holds (12392 - 32) / 4120 = 3
    // frames. An empty log counts as none.
    return size < 32 ? 0 : (size - 32) / (4096 + 24);
  }

  static constexpr std::string_view kInsert = "INSERT INTO t VALUES (?)";
  // A conflict here makes SQLite roll back the whole transaction it runs in.
  static constexpr std::string_view kInsertOrRollback = "INSERT OR ROLLBACK INTO t VALUES (?)";
};

TEST_F(PoolQueueTest, QueuedWritesCommitTogetherYetFailAlone) {
  std::vector<Call> calls;
  for (int64_t i = 1; i <= 12; ++i) calls.push_back({std::string(kInsert), i});
  calls.push_back({std::string(kInsert), 0});  // a duplicate
  const auto frames = WalFrames();
  const auto results = RunQueued(calls);
  // The last result is left out here because it belongs to the duplicate, which must fail without
  // affecting the twelve before it.
  for (std::size_t i = 0; i + 1 < results.size(); ++i) EXPECT_OK(results[i]);
  ASSERT_FALSE(results.back().has_value());
  EXPECT_EQ(results.back().error().Text(), "UNIQUE constraint failed: t.x");
  EXPECT_EQ(*Int("SELECT count(*) FROM t"), 14);  // -1 to 12
  // Twelve commits of their own would have written at least twelve frames.
  EXPECT_LT(WalFrames() - frames, 6u);
}

TEST_F(PoolQueueTest, AStatementThatRollsBackTheSharedTransactionCostsTheOthersNothing) {
  std::vector<Call> calls;
  for (int64_t i = 1; i <= 6; ++i) calls.push_back({std::string(kInsert), i});
  // Placed between the other calls, so that there can be writes both before and after the
  // rollback. Those already done in the shared transaction are lost with it and have to be run
  // again, those still waiting must not be skipped.
  calls.push_back({std::string(kInsertOrRollback), 0});
  for (int64_t i = 7; i <= 12; ++i) calls.push_back({std::string(kInsert), i});
  const auto results = RunQueued(calls);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (calls[i].x == 0) {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_EQ(results[i].error().Text(), "UNIQUE constraint failed: t.x");
    } else {
      EXPECT_OK(results[i]);
    }
  }
  EXPECT_EQ(*Int("SELECT count(*) FROM t"), 14);
  // The numbers 1 to 12 add up to 78, and the two rows from SetUp contribute 0 and -1. Together
  // with the count of 14 this shows that no write was lost or replaced by another.
  EXPECT_EQ(*Int("SELECT sum(x) FROM t"), 78 - 1);
}

TEST_F(PoolQueueTest, UnderLoadEveryAnsweredWriteIsStoredOnceAndNoOther) {
  // Long enough for SQLite to look at the caller's context several times while it runs.
  const std::string_view slow_insert =
      "INSERT INTO t (x) SELECT ? FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
      "FROM c LIMIT 3000) SELECT max(n) FROM c) RETURNING x";
  constexpr int kThreads = 8;
  constexpr int kCalls = 150;
  std::vector<std::vector<int64_t>> answered(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique over all threads, since a thread makes fewer than 1000 calls: thread 2 at i = 5
        // uses 2006. The UNIQUE column would reject a write that was run twice.
        const int64_t id = int64_t{t} * 1000 + i + 1;
        // Every third caller gives up after up to 300 µs: in the queue, inside a shared
        // transaction, or not at all.
        const Context ctx =
            i % 3 != 0 ? bg_
                       : Context::WithDeadline(bg_, std::chrono::steady_clock::now() +
                                                        std::chrono::microseconds(i * 7 % 300));
        const Arg args[] = {id};
        int64_t back = 0;
        const Status st =
            pool_->QueryRowContext(ctx, slow_insert, args, [&](RowReader& r) { r.Read(back); });
        if (st) {
          // RETURNING sends the stored value back, so a caller that received the answer meant for
          // another call would notice here.
          EXPECT_EQ(back, id);
          answered[t].push_back(id);
        } else {
          EXPECT_TRUE(st.error().Is(Context::kDeadlineExceeded)) << st.error().Text();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> want;
  for (const auto& ids : answered) want.insert(want.end(), ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  std::vector<int64_t> stored;
  // The condition leaves out the rows 0 and -1 from SetUp. Both lists are sorted, so the
  // comparison finds an answered write that was not stored as well as a stored one whose caller
  // was told it had failed.
  ASSERT_OK(pool_->QueryContext(bg_, "SELECT x FROM t WHERE x > 0 ORDER BY x", {},
                                [&](RowReader& r) -> Status {
                                  stored.emplace_back();
                                  r.Read(stored.back());
                                  return Ok();
                                }));
  EXPECT_EQ(stored, want);
  // Guards against a run in which nearly everything timed out and the comparison proved little. Of
  // the 1200 calls, 800 have no deadline, which is well above the required 600.
  EXPECT_GT(want.size(), std::size_t{kThreads * kCalls / 2});
}

TEST_F(PoolTest, FailedCommitRollsBackAndFreesTheConnection) {
  ASSERT_OK(
      Exec("PRAGMA foreign_keys = true;"
           "CREATE TABLE p (id INTEGER PRIMARY KEY);"
           "CREATE TABLE c (p REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = pool_->BeginTx(bg_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_OK((*tx)->ExecContext(bg_, "INSERT INTO c VALUES (9)", {}));
  const Status st = (*tx)->Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "FOREIGN KEY constraint failed");
  // Not left inside the failed transaction: a new one can begin, and the row is gone.
  auto next = pool_->BeginTx(bg_);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  ASSERT_OK((*next)->Commit());
  EXPECT_EQ(*Int("SELECT count(*) FROM c"), 0);
}

TEST_F(PoolTest, CancelledContextTouchesNothing) {
  ASSERT_OK(Exec("CREATE TABLE t (x)"));
  auto [ctx, cancel] = Context::WithCancel(bg_);
  cancel();
  const Arg args[] = {int64_t{1}};
  const Status st = pool_->ExecContext(ctx, "INSERT INTO t VALUES (?)", args);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(Context::kCanceled));
  // Beginning a transaction with a cancelled context fails too, so the connection is not taken and
  // the count that follows does not have to wait.
  EXPECT_FALSE(pool_->BeginTx(ctx).has_value());
  EXPECT_EQ(*Int("SELECT count(*) FROM t"), 0);
}

TEST_F(PoolTest, CancellingInterruptsARunningStatement) {
  ASSERT_OK(Exec("CREATE TABLE t (x)"));
  auto [ctx, cancel] = Context::WithCancel(bg_);
  std::atomic<bool> started{false};
  Status result = Ok();
  // The context is copied into the lambda, so the thread owns its handle while the test keeps the
  // function that cancels it.
  std::thread runner([&, ctx = ctx] {
    started = true;
    // Would take many minutes to finish on its own.
    result = pool_->ExecContext(ctx,
                                "INSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT "
                                "n + 1 FROM c LIMIT 100000000000) SELECT n FROM c",
                                {});
  });
  while (!started) std::this_thread::yield();
  // The flag is set just before the call, so this pause lets the statement really get going before
  // it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  runner.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(Context::kCanceled)) << result.error().Text();
  // Rows inserted before the interruption must be gone, and the connection must be usable again
  // for this query.
  EXPECT_EQ(*Int("SELECT count(*) FROM t"), 0);
}

TEST_F(PoolTest, AWaiterGivesUpWhenItsContextIsCancelled) {
  auto tx = pool_->BeginTx(bg_);
  ASSERT_TRUE(tx.has_value());
  auto [ctx, cancel] = Context::WithCancel(bg_);
  Status result = Ok();
  std::thread waiter([&, ctx = ctx] { result = pool_->ExecContext(ctx, "SELECT 1", {}); });
  // No pause is needed: the transaction keeps the connection taken, so the waiter cannot run its
  // statement, and the outcome is the same whether the cancellation comes before or after it joins
  // the queue.
  cancel();
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(Context::kCanceled));
  ASSERT_OK((*tx)->Commit());
}

// Another process holds the write lock for longer than anyone may wait: each queued write
// gives up at its own deadline, with an error that tells a lock from a failure, instead of
// the busy timeout of 5 s for each one after another. Without a deadline the busy timeout
// still holds.
TEST_F(PoolTest, LockWaitsEndAtTheCallersDeadline) {
  ASSERT_OK(Exec("PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000; CREATE TABLE t(x)"));
  // A second connection opened directly through SQLite, outside the pool. BEGIN IMMEDIATE takes
  // the write lock at once and keeps it until the ROLLBACK near the end.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  constexpr int kCallers = 8;
  std::vector<Status> results(kCallers, Ok());
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      const Context ctx = Context::WithDeadline(
          bg_, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
      const Arg args[] = {int64_t{i}};
      results[i] = pool_->ExecContext(ctx, "INSERT INTO t VALUES (?)", args);
    });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  for (const Status& st : results) {
    ASSERT_FALSE(st.has_value());
    // Either answer is right: a caller may run out of time while SQLite waits for the lock, or
    // while it is still queued for the connection.
    EXPECT_TRUE(st.error().Is(kBusy) || st.error().Is(Context::kDeadlineExceeded))
        << st.error().Text();
  }
  // One whole busy timeout alone would be 5 s.
  EXPECT_LT(took, std::chrono::seconds(4));

  const auto alone = std::chrono::steady_clock::now();
  const Status waited = Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kBusy)) << waited.error().Text();
  EXPECT_EQ(waited.error().Text(), "database is locked");
  // Slightly under the 5000 ms set above, to leave room for how SQLite divides its waiting into
  // steps.
  EXPECT_GE(std::chrono::steady_clock::now() - alone, std::chrono::milliseconds(4900));

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_OK(Exec("INSERT INTO t VALUES (2)"));
  // All earlier inserts failed, so the only row is the one written after the lock was released.
  EXPECT_EQ(Int("SELECT count(*) FROM t").value_or(-1), 1);
}

TEST_F(PoolTest, CloseWaitsForTheHolderThenRefusesEverything) {
  ASSERT_OK(pool_->PingContext(bg_));
  auto tx = pool_->BeginTx(bg_);
  ASSERT_TRUE(tx.has_value());
  std::atomic<bool> closed{false};
  Status close_result = Ok();
  std::thread closer([&] {
    close_result = pool_->Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  // The transaction that was open when Close was called can still run statements and commit; Close
  // returns only after that.
  ASSERT_OK((*tx)->ExecContext(bg_, "CREATE TABLE t (x)", {}));
  ASSERT_OK((*tx)->Commit());
  closer.join();
  EXPECT_OK(close_result);
  for (const Status& st : {Exec("SELECT 1"), pool_->PingContext(bg_)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kDatabaseClosed));
    EXPECT_EQ(st.error().Text(), "sql: database is closed");
  }
  // Closing a second time is not an error, so an owner need not remember whether it has already
  // done so.
  EXPECT_OK(pool_->Close());
}

}  // namespace
}  // namespace pelorn::db
