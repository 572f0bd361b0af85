#include "server/admission.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace pelorn::server {
namespace {

using namespace std::chrono_literals;

// A gate over real worker threads whose jobs hold their slots until released by name. Whether
// a job got a slot at once is what enqueue answers; which waiting job a freed slot goes to is
// seen by waiting for the next one to start, so nothing here depends on timing.
class heldGate {
 public:
  heldGate(unsigned all, unsigned slow, unsigned read) : gate_(workers_, all, slow, read) {
    for (unsigned i = 0; i < all + 1; ++i) threads_.emplace_back([this] { workers_.run(); });
  }
  ~heldGate() {
    {
      std::lock_guard lock(mu_);
      release_all_ = true;
    }
    cv_.notify_all();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  // 0 when the job got its slot at once, else its ticket.
  std::uint64_t enqueue(const std::string& name) {
    const handlerClass kind = name[0] == 's'   ? handlerClass::kSlow
                              : name[0] == 'r' ? handlerClass::kRead
                                               : handlerClass::kIntake;
    return gate_.enqueue(kind, [this, name] {
      std::unique_lock lock(mu_);
      started_.push_back(name);
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return release_all_ || released_.count(name) > 0; });
    });
  }
  bool withdraw(std::uint64_t ticket) { return gate_.withdraw(ticket); }
  void release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  // The names started so far, once there are `n` of them (or after 10 s, however many).
  std::vector<std::string> startedWhen(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
    return started_;
  }

 private:
  boost::asio::io_context workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      workers_.get_executor()};
  handlerGate gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
  bool release_all_ = false;
  std::vector<std::thread> threads_;
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Names: i… an intake job, s… a slow one, r… a read. Each step releases one running job, and
// the slot it frees goes to the one named after the '>'.
TEST(HandlerGate, SharesBoundTheirClassesAndLetTheOthersPass) {
  const struct {
    const char* name;
    unsigned all, slow, read;
    const char* arrivals;  // in this order
    const char* at_once;   // those of them that got a slot at once
    const char* steps;     // "release>starts-next ..."
  } cases[] = {
      {"a read waits for the reads' one slot while creates and modifies run at once", 4, 1, 1,
       "r1 r2 i1 s1", "r1 i1 s1", "r1>r2"},
      {"with the reads' share full the others still take every other slot", 5, 2, 2,
       "r1 r2 r3 i1 s1 s2", "r1 r2 i1 s1 s2", "r1>r3"},
      {"a full slow share leaves reads their slots", 5, 2, 2, "s1 s2 s3 r1 r2 i1", "s1 s2 r1 r2 i1",
       "s1>s3"},
      {"a full read share leaves slow ones theirs", 5, 2, 2, "r1 r2 r3 s1 s2 s3", "r1 r2 s1 s2",
       "s1>s3 r1>r3"},
      {"a share waiter lets a later create pass, and a create waits behind creates", 3, 1, 1,
       "r1 r2 s1 s2 i1 i2", "r1 s1 i1", "i1>i2 s1>s2 r1>r2"},
      {"a freed slot goes to the oldest waiter that fits", 2, 1, 1, "s1 r1 i1 s2 r2 i2", "s1 r1",
       "s1>i1 i1>s2 r1>r2 s2>i2"},
      {"with the whole gate full a read waits behind an older create", 2, 2, 2, "i1 i2 r1 i3 r2",
       "i1 i2", "i1>r1 i2>i3 r1>r2"},
      {"shares as large as the gate bound nothing more than it", 2, 2, 2, "s1 r1 i1 s2", "s1 r1",
       "r1>i1 s1>s2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heldGate g(c.all, c.slow, c.read);
    std::vector<std::string> at_once;
    for (const auto& a : words(c.arrivals)) {
      if (g.enqueue(a) == 0) at_once.push_back(a);
    }
    EXPECT_EQ(at_once, words(c.at_once));
    std::vector<std::string> want = at_once;
    // The first ones start on the workers in any order; compared once all have.
    std::vector<std::string> got = g.startedWhen(want.size());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want);
    for (const auto& step : words(c.steps)) {
      const std::string release = step.substr(0, step.find('>'));
      const std::string next = step.substr(step.find('>') + 1);
      g.release(release);
      got = g.startedWhen(want.size() + 1);
      ASSERT_EQ(got.size(), want.size() + 1) << "nothing started after " << release;
      EXPECT_EQ(got.back(), next) << "after " << release;
      want.push_back(next);
    }
  }
}

// A waiter withdrawn (its wait ran out) never runs, and the slot goes to the one behind it;
// a job that got its slot cannot be withdrawn.
TEST(HandlerGate, AWithdrawnWaiterNeverRuns) {
  heldGate g(2, 1, 1);
  ASSERT_EQ(g.enqueue("r1"), 0u);
  ASSERT_EQ(g.enqueue("i1"), 0u);
  const std::uint64_t r2 = g.enqueue("r2");
  const std::uint64_t i2 = g.enqueue("i2");
  ASSERT_NE(r2, 0u);
  ASSERT_NE(i2, 0u);
  ASSERT_EQ(g.startedWhen(2).size(), 2u);
  EXPECT_TRUE(g.withdraw(r2));
  EXPECT_FALSE(g.withdraw(r2));
  g.release("r1");
  EXPECT_EQ(g.startedWhen(3).back(), "i2");
  EXPECT_FALSE(g.withdraw(i2));
  g.release("i1");
  g.release("i2");
  const std::uint64_t r3 = g.enqueue("r3");
  if (r3 != 0) {
    // A worker had not yet given r1's and i1's slots back; it does so without waiting.
    EXPECT_EQ(g.startedWhen(4).back(), "r3");
  }
  const std::vector<std::string> all = g.startedWhen(4);
  EXPECT_EQ(all, (std::vector<std::string>{all[0], all[1], "i2", "r3"}));
}

}  // namespace
}  // namespace pelorn::server
