/*
 * Exercises Scheduler through its public calls: NewJob plans a job, Start lets runs begin,
 * RunExtra asks for a run outside the plan, and Shutdown ends it all. Job bodies run on other
 * threads than the test's, so they report through Runs, Concurrency or a mutex with a condition
 * variable, and the test thread blocks on these to learn that a run has begun. Plain sleeps cover
 * the opposite case, showing that nothing more happens. The jobs capture test locals by reference,
 * so those locals must outlive every run that still uses them.
 */
#include "tasks/scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pelorn::tasks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Run start times, and a way to wait for the n-th run without timing assumptions.
class Runs {
 public:
  // The time is taken under the lock, so starts_ stays in non-decreasing order even when runs
  // overlap; code that subtracts neighbours or takes front() as the earliest run relies on this.
  void Record() {
    std::lock_guard lock(mu_);
    starts_.push_back(Clock::now());
    cv_.notify_all();
  }
  // Counts runs since construction, not since the call: WaitFor(2) returns at once if two are
  // already recorded. False means the timeout passed with fewer than n.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return starts_.size() >= n; });
  }
  // Hands out a copy, so a caller can walk it while jobs are still recording.
  std::vector<Clock::time_point> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::size_t Count() { return Starts().size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> starts_;
};

// How many runs are inside the task right now, and the most there ever were.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  // A failed exchange reloads m, so the loop ends once n is stored or another thread has stored at
  // least as much: with n = 2 and m = 1, a rival that stores 3 makes m = 3 and the loop stops.
  void Enter() {
    const int n = ++now;
    int m = max.load();
    while (n > m && !max.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { --now; }
};

// Throws because gtest's ASSERT macros cannot be used in a function that returns a value; the
// exception fails the calling test. job_wait bounds how long Shutdown waits for a running job.
std::unique_ptr<Scheduler> newScheduler(std::chrono::nanoseconds job_wait = 10s) {
  auto s = Scheduler::New(job_wait);
  if (!s) throw std::runtime_error(s.error().Text());
  return std::move(*s);
}

// start_at is wall-clock time, whereas RunExtra takes a steady-clock time.
Scheduler::JobOptions at(std::chrono::system_clock::time_point t, bool singleton = true) {
  return {.singleton = singleton, .start_at = t};
}

TEST(Scheduler, RefusesNonPositiveIntervalsAndGivesUuids) {
  auto s = newScheduler();
  const auto now = std::chrono::system_clock::now();
  // The start time is a valid one, which leaves the interval as the only ground for refusal.
  EXPECT_FALSE(s->NewJob(
                    0s, [] {}, at(now))
                   .has_value());
  EXPECT_FALSE(s->NewJob(
                    -1min, [] {}, at(now))
                   .has_value());

  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = s->NewJob(
        1h, [] {}, at(now + 1h));
    ASSERT_OK(id);
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_OK(s->Shutdown());
}

TEST(Scheduler, FirstRunAtTheStartInstantThenEveryInterval) {
  auto s = newScheduler();
  Runs runs;
  std::vector<std::chrono::system_clock::time_point> wall;
  std::mutex wall_mu;
  const auto start_at = std::chrono::system_clock::now() + 300ms;
  ASSERT_OK(s->NewJob(
      50ms,
      [&] {
        {
          // wall is filled before Record, so once WaitFor(3) succeeds it has at least three
          // entries and front() is valid.
          std::lock_guard lock(wall_mu);
          wall.push_back(std::chrono::system_clock::now());
        }
        runs.Record();
      },
      at(start_at)));
  s->Start();
  ASSERT_TRUE(runs.WaitFor(3));
  EXPECT_OK(s->Shutdown());
  std::lock_guard lock(wall_mu);
  EXPECT_GE(wall.front(), start_at);
}

TEST(Scheduler, SingletonSkipsRunsThatFallDueWhileOneRuns) {
  auto s = newScheduler();
  Runs runs;
  Concurrency c;
  ASSERT_OK(s->NewJob(
      10ms,
      [&] {
        c.Enter();
        runs.Record();
        // With a 10 ms interval, about ten planned times fall due during this sleep; a run started
        // for one of them would raise c.max to 2.
        std::this_thread::sleep_for(100ms);
        c.Leave();
      },
      at(std::chrono::system_clock::now())));
  s->Start();
  ASSERT_TRUE(runs.WaitFor(3));
  EXPECT_OK(s->Shutdown());
  EXPECT_EQ(c.max.load(), 1);
  // Each run lasted 100 ms and none overlapped, so starts are at least that far apart.
  const auto starts = runs.Starts();
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 100ms);
}

TEST(Scheduler, WithoutSingletonRunsMayOverlap) {
  auto s = newScheduler();
  Concurrency c;
  std::mutex mu;
  std::condition_variable cv;
  ASSERT_OK(s->NewJob(
      10ms,
      [&] {
        c.Enter();
        {
          // Enter raised max without holding mu. Taking mu before the notify closes the gap
          // between a waiter's check and its sleep, so the wake-up cannot be lost.
          std::unique_lock lock(mu);
          cv.notify_all();
          // Hold this run until two were inside at once (or give up).
          cv.wait_for(lock, 5s, [&] { return c.max.load() >= 2; });
        }
        c.Leave();
      },
      at(std::chrono::system_clock::now(), /*singleton=*/false)));
  s->Start();
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return c.max.load() >= 2; });
  }
  // A run that gives up leaves after 5 s, within the 10 s that Shutdown waits here.
  EXPECT_OK(s->Shutdown());
  EXPECT_GE(c.max.load(), 2);
}

TEST(Scheduler, PlannedTimesThatPassedAreNotMadeUp) {
  auto s = newScheduler();
  Runs runs;
  // Five planned times lie in the past when the scheduler starts.
  ASSERT_OK(s->NewJob(
      1s, [&] { runs.Record(); }, at(std::chrono::system_clock::now() - 5s)));
  s->Start();
  ASSERT_TRUE(runs.WaitFor(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_OK(s->Shutdown());
  const auto starts = runs.Starts();
  std::size_t burst = 0;
  // Counts the runs within 300 ms of the first, itself included. Starts at 0 and 1000 ms give 1,
  // while five catch-up runs fired back to back would give 5.
  for (const auto& t : starts) burst += t - starts.front() < 300ms ? 1 : 0;
  EXPECT_EQ(burst, 1u);
}

TEST(Scheduler, ShutdownWaitsForTheRunningJobAndStartsNoMore) {
  auto s = newScheduler();
  Runs runs;
  std::atomic<bool> finished{false};
  ASSERT_OK(s->NewJob(
      20ms,
      [&] {
        runs.Record();
        std::this_thread::sleep_for(300ms);
        // Set as the last step of the run, so finding it true after Shutdown shows that the run
        // was waited for to its end.
        finished = true;
      },
      at(std::chrono::system_clock::now())));
  s->Start();
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_OK(s->Shutdown());
  EXPECT_TRUE(finished.load());
  const std::size_t after = runs.Count();
  // Five 20 ms intervals pass here, enough for a further run to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.Count(), after);
  EXPECT_OK(s->Shutdown());  // a second stop is a no-op
}

TEST(Scheduler, ShutdownPastTheWaitReportsAnError) {
  auto s = newScheduler(/*job_wait=*/100ms);
  Runs runs;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_OK(s->NewJob(
      1h,
      [&] {
        runs.Record();
        std::unique_lock lock(mu);
        // Nothing sets release before Shutdown returns, so this run is sure to outlast the 100 ms
        // wait.
        cv.wait(lock, [&] { return release; });
      },
      at(std::chrono::system_clock::now())));
  s->Start();
  ASSERT_TRUE(runs.WaitFor(1));
  const auto st = s->Shutdown();
  EXPECT_FALSE(st.has_value());
  if (!st) {
    EXPECT_NE(st.error().Text().find("timed out"), std::string::npos) << st.error().Text();
  }
  s.reset();  // the abandoned run outlives the scheduler safely
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The released run still uses mu, cv and release, which end with this scope; the pause gives it
  // time to leave the wait.
  std::this_thread::sleep_for(50ms);
}

TEST(Scheduler, AThrowingRunIsContainedAndTheJobGoesOn) {
  auto s = newScheduler();
  Runs runs;
  ASSERT_OK(s->NewJob(
      10ms,
      [&] {
        runs.Record();
        // Thrown after Record and without overlap, so a third recorded run means that two earlier
        // ones threw and the plan went on.
        throw std::runtime_error("boom");
      },
      at(std::chrono::system_clock::now())));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  s->Start();
  // Kept for a check after the captures end: an ASSERT here would return with both streams still
  // captured.
  const bool ran = runs.WaitFor(3);
  EXPECT_OK(s->Shutdown());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ran);
}

// Asks for an extra run join while it is pending, whatever their number and threads, and the
// earliest time asked for holds; the plan of the interval runs (an hour away here) stays.
TEST(Scheduler, ExtraRunsAskedTogetherAreOneRun) {
  auto s = newScheduler();
  Runs runs;
  auto id = s->NewJob(
      1h, [&] { runs.Record(); }, at(std::chrono::system_clock::now() + 1h));
  ASSERT_OK(id);
  s->Start();
  const auto asked = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      // Eight threads ask 20 times each, for times from 100 ms (i = 0) to 170 ms (i = 7) after
      // asked. The 160 asks should merge into one run, and each still returns true.
      for (int j = 0; j < 20; ++j) EXPECT_TRUE(s->RunExtra(*id, asked + 100ms + i * 10ms));
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_GE(runs.Starts()[0], asked + 100ms) << "not before the time asked for";
  // Runs past the latest time asked for, 170 ms, so a separate run for any thread would have been
  // counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs.Count(), 1u);
  EXPECT_FALSE(s->RunExtra("no-such-job", Clock::now()));

  EXPECT_TRUE(s->RunExtra(*id, Clock::now()));
  EXPECT_TRUE(runs.WaitFor(2)) << "a later ask is a run of its own";
  EXPECT_OK(s->Shutdown());
}

// An ask during a run of a singleton is kept for after it: exactly one more run follows, however
// often it was asked, and never beside the running one. After Shutdown asks start nothing.
TEST(Scheduler, AnExtraRunAskedDuringARunFollowsIt) {
  auto s = newScheduler();
  Runs runs;
  Concurrency inside;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto id = s->NewJob(
      1h,
      [&] {
        inside.Enter();
        runs.Record();
        std::unique_lock lock(mu);
        // release stays true once set, so the follow-up run passes straight through.
        cv.wait(lock, [&] { return release; });
        inside.Leave();
      },
      at(std::chrono::system_clock::now()));
  ASSERT_OK(id);
  s->Start();
  ASSERT_TRUE(runs.WaitFor(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s->RunExtra(*id, Clock::now()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.Count(), 1u) << "not beside the running one";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(runs.WaitFor(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs.Count(), 2u);
  EXPECT_EQ(inside.max.load(), 1);

  ASSERT_OK(s->Shutdown());
  // True here does not promise a run: the id is still accepted, unlike an unknown one, yet the
  // count stays at 2.
  EXPECT_TRUE(s->RunExtra(*id, Clock::now()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.Count(), 2u);
}

TEST(Scheduler, ShutdownBeforeStart) {
  auto s = newScheduler();
  Runs runs;
  ASSERT_OK(s->NewJob(
      10ms, [&] { runs.Record(); }, at(std::chrono::system_clock::now())));
  EXPECT_OK(s->Shutdown());
  // Shutdown is final even when Start was never called; the job was due at once, so a scheduler
  // that still started would record runs during the sleep.
  s->Start();  // too late: nothing runs
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.Count(), 0u);
}

}  // namespace
}  // namespace pelorn::tasks
