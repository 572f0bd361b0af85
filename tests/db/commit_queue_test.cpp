#include "db/commit_queue.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/conn.h"
#include "db/database.h"
#include "db/lease.h"
#include "support/test_support.h"

namespace pelorn::db {
namespace {

using namespace std::chrono_literals;
using queries::Arg;
using Clock = std::chrono::steady_clock;

class CommitQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(InitSqlite());
    auto conn = Conn::Open("file:" + path_);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    conn_ = std::move(*conn);
    ASSERT_OK(Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER UNIQUE)"));
    ASSERT_OK(Exec(kInsert, int64_t{0}));  // kept from now on, so that it may share commits
  }

  Status Exec(std::string_view sql, std::optional<int64_t> x = {}, const Context* ctx = nullptr) {
    std::vector<Arg> args;
    if (x) args.push_back(*x);
    return queue_.Run(ctx ? *ctx : bg_, sql, args, nullptr);
  }

  int64_t Count() {
    int64_t n = -1;
    const std::function<void(queries::RowReader&)> read = [&](queries::RowReader& r) { r.Read(n); };
    EXPECT_OK(queue_.Run(bg_, "SELECT count(*) FROM t", {}, &read));
    return n;
  }

  // Frames in the write-ahead log: every commit appends at least one.
  std::uintmax_t WalFrames() const {
    const auto size = std::filesystem::file_size(path_ + "-wal");
    return size < 32 ? 0 : (size - 32) / (4096 + 24);
  }

  // Runs `n` inserts (x = first, first + 1, ...) on threads of their own while the lease is
  // held, so that all of them are queued when it is given back.
  std::vector<Status> InsertQueued(int64_t first, int n) {
    EXPECT_OK(lease_.Take(bg_));
    std::vector<std::future<Status>> calls;
    for (int i = 0; i < n; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] { return Exec(kInsert, first + i); }));
    }
    std::this_thread::sleep_for(100ms);
    lease_.Give();
    std::vector<Status> results;
    for (auto& c : calls) results.push_back(c.get());
    return results;
  }

  static constexpr std::string_view kInsert = "INSERT INTO t VALUES (?)";

  testing::TempDir dir_;
  std::string path_ = dir_.File("queue.sqlite3");
  const Context bg_ = Context::Background();
  std::unique_ptr<Conn> conn_;
  std::optional<Error> open_error_;
  Lease lease_;
  CommitQueue queue_{lease_, [this]() -> Result<Conn*> {
                       if (open_error_) return *open_error_;
                       return conn_.get();
                     }};
};

TEST_F(CommitQueueTest, CallsQueuedBehindTheHolderShareOneCommit) {
  const auto frames = WalFrames();
  for (const Status& st : InsertQueued(1, 16)) EXPECT_OK(st);
  EXPECT_EQ(Count(), 17);
  // Sixteen commits of their own would have written at least sixteen frames.
  EXPECT_LT(WalFrames() - frames, 6u);
}

// A transaction of several statements queues like a one-statement call and shares its commit;
// one that fails halfway undoes itself alone, inside a group as on its own.
TEST_F(CommitQueueTest, TransactionsShareCommitsAndFailAlone) {
  // Inserts 10i and 10i + 1; for every i that ends in 3 the second insert is 10i again, which
  // the unique column refuses.
  const auto pair = [&](int64_t i) {
    return [&, i](queries::DBTX& tx) -> Status {
      const Arg first[] = {10 * i};
      const Arg second[] = {i % 10 == 3 ? 10 * i : 10 * i + 1};
      if (Status st = tx.ExecContext(bg_, kInsert, first); !st) return st;
      return tx.ExecContext(bg_, kInsert, second);
    };
  };
  const auto frames = WalFrames();
  ASSERT_OK(lease_.Take(bg_));
  std::vector<std::future<Status>> calls;
  for (int64_t i = 1; i <= 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      // One-statement calls among them.
      if (i % 4 == 0) return Exec(kInsert, 1000 + i);
      const std::function<Status(queries::DBTX&)> body = pair(i);
      return queue_.RunTx(bg_, body);
    }));
  }
  std::this_thread::sleep_for(100ms);
  lease_.Give();
  for (int64_t i = 1; i <= 16; ++i) {
    const Status st = calls[i - 1].get();
    EXPECT_EQ(st.has_value(), i % 10 != 3) << i;
  }
  // 0, four single inserts, and two rows of each of the ten pairs that did not fail.
  EXPECT_EQ(Count(), 1 + 4 + 2 * 10);
  EXPECT_LT(WalFrames() - frames, 6u);

  // On its own, the same.
  std::function<Status(queries::DBTX&)> body = pair(23);
  EXPECT_FALSE(queue_.RunTx(bg_, body).has_value());
  body = pair(24);
  EXPECT_OK(queue_.RunTx(bg_, body));
  EXPECT_EQ(Count(), 1 + 4 + 2 * 11);
}

// A queued call whose context ends while another holds the lease leaves at once, and what it
// asked for never runs, even once the lease comes back.
TEST_F(CommitQueueTest, AQueuedCallLeavesWhenItsContextEnds) {
  const struct {
    std::string name;
    bool cancel;  // else a deadline 50 ms in
    Error want;
  } cases[] = {{"cancelled", true, Context::kCanceled},
               {"deadline", false, Context::kDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(lease_.Take(bg_));
    auto [cancellable, cancel] = Context::WithCancel(bg_);
    const Context ctx = c.cancel ? cancellable : Context::WithDeadline(bg_, Clock::now() + 50ms);
    const auto start = Clock::now();
    // One call waits to serve the queue (on the lease), the other behind it (in the queue).
    auto server = std::async(std::launch::async, [&] { return Exec(kInsert, 100, &ctx); });
    std::this_thread::sleep_for(20ms);
    auto queued = std::async(std::launch::async, [&] { return Exec(kInsert, 101, &ctx); });
    std::this_thread::sleep_for(50ms);
    if (c.cancel) cancel();
    for (auto* f : {&server, &queued}) {
      ASSERT_EQ(f->wait_for(1s), std::future_status::ready);
      const Status st = f->get();
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
    }
    EXPECT_LT(Clock::now() - start, 1s);
    lease_.Give();
    EXPECT_EQ(Count(), 1);
  }
}

TEST_F(CommitQueueTest, EveryCallItWouldRunGetsTheOpenError) {
  open_error_ = Error("cannot open");
  for (const Status& st : InsertQueued(1, 4)) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "cannot open");
  }
  open_error_.reset();
  EXPECT_EQ(Count(), 1);
}

TEST_F(CommitQueueTest, CloseFailsTheQueuedCallsAndEveryLaterOne) {
  ASSERT_OK(lease_.Take(bg_));
  std::vector<std::future<Status>> calls;
  for (int64_t i = 1; i <= 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] { return Exec(kInsert, i); }));
  }
  std::this_thread::sleep_for(50ms);
  // As the pool closes: the lease (once its holder gives it back), then the queue.
  std::thread closer([&] {
    EXPECT_TRUE(lease_.Close());
    queue_.Close();
  });
  std::this_thread::sleep_for(50ms);  // so that the lease is closed before it is given back
  lease_.Give();
  closer.join();
  calls.push_back(std::async(std::launch::async, [&] { return Exec(kInsert, 5); }));
  for (auto& c : calls) {
    const Status st = c.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kDatabaseClosed)) << st.error().Text();
  }
}

}  // namespace
}  // namespace pelorn::db
