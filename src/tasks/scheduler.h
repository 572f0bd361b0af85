// Interval jobs on threads of their own. Thread rule: NewJob before Start, from one thread;
// Shutdown from any thread once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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
  virtual ~Scheduler() = default;

  // Gives the job's id (a random UUID in its 36-character form). A zero or negative interval is
  // refused.
  virtual Result<std::string> NewJob(std::chrono::nanoseconds interval, std::function<void()> task,
                                     JobOptions options) = 0;
  virtual void Start() = 0;
  // No run starts after this; a running job is awaited up to 10 s (the whole stop at most 12 s),
  // an error past that. A run still going then is abandoned, not interrupted. A task that
  // throws ends only that run.
  virtual Status Shutdown() = 0;
};

}  // namespace pelorn::tasks
