/*
 * Checks that reads through a read-only pool stay apart from a second pool that writes to the same
 * database file. The fixture makes table t with one row, and each test then calls open() with the
 * number of connections its case needs. Queries run inside callbacks handed to Read, and the row
 * count they get shows which state of the file that read sees.
 */
#include "db/read_pool.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/pool.h"
#include "support/test_support.h"

namespace pelorn::db {
namespace {

using namespace std::chrono_literals;
using queries::RowReader;

// A WAL file written through the service's own write pool, read through the read pool.
class ReadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::New("file:" + path_);
    ASSERT_TRUE(pool.has_value());
    writer_ = std::move(*pool);
    // WAL lets a connection commit while another holds a read open. With a rollback journal the
    // insert inside the snapshot test's read would be blocked by that read.
    ASSERT_OK(writer_->ExecContext(bg_, "PRAGMA journal_mode = WAL", {}));
    ASSERT_OK(
        writer_->ExecContext(bg_, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)", {}));
  }
  // Runs before the members are destroyed, so the pools close while dir_ still exists. reads_ is
  // null when open() did not get that far, and a test may have closed it already, so a second
  // Close must succeed too.
  void TearDown() override {
    if (reads_) EXPECT_OK(reads_->Close());
    EXPECT_OK(writer_->Close());
  }
  void open(std::size_t size) {
    auto reads = ReadPool::New("file:" + path_, size);
    ASSERT_TRUE(reads.has_value());
    reads_ = std::move(*reads);
  }
  static Result<int64_t> count(queries::DBTX& tx) {
    // -1 cannot be a row count, so a callback that did not run is not mistaken for an empty table.
    int64_t n = -1;
    Status st = tx.QueryRowContext(Context::Background(), "SELECT count(*) FROM t", {},
                                   [&](RowReader& r) { r.Read(n); });
    if (!st) return st.error();
    return n;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("db.sqlite3");
  Context bg_ = Context::Background();
  std::unique_ptr<Pool> writer_;
  std::unique_ptr<ReadPool> reads_;
};

TEST_F(ReadPoolTest, OneReadSeesOneSnapshotWhileTheWriterGoesOn) {
  open(2);
  int64_t before = 0, after = 0;
  ASSERT_OK(reads_->Read(bg_, [&](queries::DBTX& tx) -> Status {
    before = *count(tx);
    // The writer is not held up by the open read, and the read does not see the write.
    if (Status st = writer_->ExecContext(bg_, "INSERT INTO t VALUES (2)", {}); !st) return st;
    // Still inside the same Read, so this counts 1 although the insert has succeeded; the separate
    // Read further down counts 2.
    after = *count(tx);
    return Ok();
  }));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  ASSERT_OK(reads_->Read(bg_, [&](queries::DBTX& tx) -> Status {
    after = *count(tx);
    return Ok();
  }));
  EXPECT_EQ(after, 2);
}

TEST_F(ReadPoolTest, WritesAreRefused) {
  // With a single connection, the read after the refused insert has to reuse the one that failed.
  open(1);
  Status st = reads_->Read(
      bg_, [&](queries::DBTX& tx) { return tx.ExecContext(bg_, "INSERT INTO t VALUES (3)", {}); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("readonly"), std::string::npos) << st.error().Text();
  // The connection is fine for the next read.
  EXPECT_OK(
      reads_->Read(bg_, [&](queries::DBTX& tx) { return count(tx) ? Ok() : Status(Error("")); }));
}

TEST_F(ReadPoolTest, AWaitForABusyPoolEndsWithTheContextAndTheNextReadGetsTheConnection) {
  open(1);
  std::promise<void> holding, release;
  auto holder = std::async(std::launch::async, [&] {
    return reads_->Read(bg_, [&](queries::DBTX&) -> Status {
      holding.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  // The short deadline starts only once the holder's callback is running. Otherwise the second
  // read could get the connection first and succeed.
  holding.get_future().wait();
  const Context short_ctx = Context::WithDeadline(bg_, std::chrono::steady_clock::now() + 50ms);
  bool ran = false;
  Status waited = reads_->Read(short_ctx, [&](queries::DBTX&) -> Status {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(Context::kDeadlineExceeded)) << waited.error().Text();
  EXPECT_FALSE(ran);
  release.set_value();
  EXPECT_OK(holder.get());
  EXPECT_OK(
      reads_->Read(bg_, [&](queries::DBTX& tx) { return count(tx) ? Ok() : Status(Error("")); }));
  EXPECT_OK(reads_->Close());
  EXPECT_TRUE(reads_->Read(bg_, [](queries::DBTX&) { return Ok(); }).error().Is(kDatabaseClosed));
}

}  // namespace
}  // namespace pelorn::db
