// Interval jobs on threads of their own. Thread rule: NewJob before Start, from one thread;
// RunExtra from any thread at any time; Shutdown from any thread once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "base/result.h"

namespace pelorn::tasks {

class Scheduler {
 public:
  struct JobOptions {
    // A run that falls due while the previous one still runs is skipped.
    bool singleton = true;
    // The first run (at once when it has already passed); later runs every interval after the
    // previous planned time, planned times that have passed being skipped, never made up.
    std::chrono::system_clock::time_point start_at;
  };

  static Result<std::unique_ptr<Scheduler>> New();
  // As New, with another bound on the wait for a running job at Shutdown (tests).
  static Result<std::unique_ptr<Scheduler>> New(std::chrono::nanoseconds job_wait);
  // Shuts down when nobody did.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Gives the job's id (a random UUID in its 36-character form). A zero or negative interval is
  // refused.
  Result<std::string> NewJob(std::chrono::nanoseconds interval, std::function<void()> task,
                             JobOptions options);
  void Start();
  // Asks the job `id` for one run at `at` besides its interval runs, which keep their plan. Asks
  // that come before that run starts join it: the earliest time asked for holds. A singleton job
  // that is running at `at` runs once more as soon as it ends, so an ask during a run is never
  // lost. No run starts after Shutdown. False for an unknown job.
  bool RunExtra(const std::string& id, std::chrono::steady_clock::time_point at);
  // No run starts after this; a running job is awaited up to 10 s (the whole stop at most 12 s),
  // an error past that. A run still going then is abandoned, not interrupted. A task that
  // throws ends only that run.
  Status Shutdown();

 private:
  struct job;
  struct runCount;

  explicit Scheduler(std::chrono::nanoseconds job_wait);
  void runTimer();
  void launch(const std::shared_ptr<job>& j);
  // The next planned time after `now`, counted from the previous one: missed times are skipped.
  static void plan(job& j, std::chrono::steady_clock::time_point now);
  // `poke`: tell the timer thread, which may be waiting on an extra run of this job.
  static void finish(job& j, runCount& runs, bool poke = true);

  const std::chrono::nanoseconds job_wait_;
  const std::shared_ptr<runCount> runs_;
  std::thread timer_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<job>> jobs_;
  boost::uuids::random_generator uuids_;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace pelorn::tasks
