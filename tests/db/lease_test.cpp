#include "db/lease.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/test_support.h"

namespace pelorn::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A taker waiting behind a holder leaves as soon as its context ends or the lease closes:
// woken, not polling, so well within the slack given here.
TEST(Lease, AWaiterLeavesWhenItsContextEndsOrTheLeaseCloses) {
  constexpr auto kSlack = 1s;
  const struct {
    std::string name;
    bool held;          // another holder has the lease for the whole wait
    bool cancel;        // the waiter's context is cancelled 50 ms in
    bool deadline;      // the waiter's context ends 50 ms in
    bool close;         // the lease is closed 50 ms in (the holder then gives it back)
    bool cancel_first;  // cancelled before the call
    std::optional<Error> want;
  } cases[] = {
      {"free", false, false, false, false, false, std::nullopt},
      {"free but cancelled", false, false, false, false, true, Context::kCanceled},
      {"held, cancelled", true, true, false, false, false, Context::kCanceled},
      {"held, deadline", true, false, true, false, false, Context::kDeadlineExceeded},
      {"held, closed", true, false, false, true, false, kDatabaseClosed},
      {"closed and cancelled", false, false, false, true, true, kDatabaseClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lease lease;
    if (c.held || c.close) ASSERT_OK(lease.Take(Context::Background()));
    auto [cancellable, cancel] = Context::WithCancel(Context::Background());
    const Context ctx =
        c.deadline ? Context::WithDeadline(cancellable, Clock::now() + 50ms) : cancellable;
    if (c.cancel_first) cancel();
    std::thread closer;
    if (c.close && !c.held) {
      closer = std::thread([&] { EXPECT_TRUE(lease.Close()); });
      lease.Give();
      closer.join();
    }
    const auto start = Clock::now();
    auto taken = std::async(std::launch::async, [&] { return lease.Take(ctx); });
    if (c.held) {
      std::this_thread::sleep_for(50ms);
      if (c.cancel) cancel();
      if (c.close) {
        closer = std::thread([&] { EXPECT_TRUE(lease.Close()); });
        ASSERT_EQ(taken.wait_for(kSlack), std::future_status::ready);
        lease.Give();
        closer.join();
      }
    }
    ASSERT_EQ(taken.wait_for(kSlack), std::future_status::ready);
    const Status got = taken.get();
    EXPECT_LT(Clock::now() - start, kSlack);
    if (!c.want) {
      EXPECT_OK(got);
      lease.Give();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Text();
    }
    if (c.held && !c.close) lease.Give();
    EXPECT_EQ(lease.Close(), !c.close);
  }
}

// Handing the lease from holder to holder: each taker gets it in turn, none twice at once.
TEST(Lease, OneHolderAtATime) {
  Lease lease;
  int holders = 0;
  int most = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_OK(lease.Take(Context::Background()));
        most = std::max(most, ++holders);
        --holders;
        lease.Give();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace pelorn::db
