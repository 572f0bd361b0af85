#include "tasks/scheduler.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "log/format.h"

namespace pelorn::tasks {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::chrono::nanoseconds kJobWait = 10s;
constexpr std::chrono::nanoseconds kStopBound = 12s;

SteadyTime toSteady(std::chrono::system_clock::time_point t) {
  const auto from_now = t - std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(from_now);
}

}  // namespace

struct Scheduler::job {
  std::string id;
  std::chrono::nanoseconds interval;
  std::function<void()> task;
  JobOptions options;
  SteadyTime next{};  // the next planned run; set once the scheduler runs
  // The extra run asked for (RunExtra); max: none. Guarded by the scheduler's mutex.
  SteadyTime extra = SteadyTime::max();
  // Runs in flight; only the timer thread raises it, so "skip while running" needs no lock.
  std::atomic<int> running{0};
};

// What a run thread touches after its job: kept alive by the runs themselves, so a run that
// outlives a timed-out Shutdown (and the scheduler) stays safe.
struct Scheduler::runCount {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  // Wakes the timer thread when a run ends, for an extra run that waits on it; emptied by
  // Shutdown, after which the scheduler may be gone. Taken before the scheduler's mutex, never
  // while holding it.
  std::mutex poke_mu;
  std::function<void()> poke;
};

Scheduler::Scheduler(std::chrono::nanoseconds job_wait)
    : job_wait_(job_wait), runs_(std::make_shared<runCount>()) {
  runs_->poke = [this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  };
}

Scheduler::~Scheduler() { (void)Shutdown(); }

Result<std::unique_ptr<Scheduler>> Scheduler::New() { return New(kJobWait); }

Result<std::unique_ptr<Scheduler>> Scheduler::New(std::chrono::nanoseconds job_wait) {
  try {
    return std::unique_ptr<Scheduler>(new Scheduler(job_wait));
  } catch (const std::exception& e) {  // the random generator could not be seeded
    return Error(std::string("scheduler: ") + e.what());
  }
}

Result<std::string> Scheduler::NewJob(std::chrono::nanoseconds interval, std::function<void()> task,
                                      JobOptions options) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    return Error("scheduler: the interval must be greater than zero, got " +
                 log::FormatDuration(interval));
  }
  if (!task) return Error("scheduler: the task is empty");
  auto j = std::make_shared<job>();
  j->interval = interval;
  j->task = std::move(task);
  j->options = options;
  std::lock_guard lock(mu_);
  if (stopping_) return Error("scheduler: already shut down");
  j->id = boost::uuids::to_string(uuids_());
  if (started_) j->next = toSteady(options.start_at);
  jobs_.push_back(j);
  wake_.notify_all();
  return j->id;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (auto& j : jobs_) j->next = toSteady(j->options.start_at);
  timer_ = std::thread([this] { runTimer(); });
}

Status Scheduler::Shutdown() {
  const auto bound = std::chrono::steady_clock::now() + kStopBound;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Ok();
    stopping_ = true;
  }
  wake_.notify_all();
  // The timer thread never runs a task itself, so this join is quick.
  if (timer_.joinable()) timer_.join();
  {
    std::lock_guard lock(runs_->poke_mu);
    runs_->poke = nullptr;
  }
  const auto deadline = std::min(
      bound, std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(job_wait_));
  std::unique_lock lock(runs_->mu);
  if (!runs_->idle.wait_until(lock, deadline, [&] { return runs_->active == 0; })) {
    return Error("scheduler: timed out after " + log::FormatDuration(job_wait_) + " waiting for " +
                 std::to_string(runs_->active) + " running job(s)");
  }
  return Ok();
}

bool Scheduler::RunExtra(const std::string& id, SteadyTime at) {
  std::lock_guard lock(mu_);
  for (auto& j : jobs_) {
    if (j->id != id) continue;
    if (at < j->extra) {
      j->extra = at;
      wake_.notify_all();
    }
    return true;
  }
  return false;
}

void Scheduler::runTimer() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    SteadyTime earliest = SteadyTime::max();
    for (auto& j : jobs_) {
      bool launched = false;
      if (j->next <= now) {
        launched = !j->options.singleton || j->running.load() == 0;
        launch(j);
        plan(*j, now);
      }
      // A due extra run is served by a run that starts now, planned or not; with a singleton
      // that is still running it waits for the run's end (finish pokes this thread).
      if (j->extra <= now) {
        if (!launched && !(j->options.singleton && j->running.load() > 0)) {
          launch(j);
          launched = true;
        }
        if (launched) j->extra = SteadyTime::max();
      }
      earliest = std::min(earliest, j->next);
      if (j->extra > now) earliest = std::min(earliest, j->extra);
    }
    if (earliest == SteadyTime::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, earliest);
    }
  }
}

void Scheduler::launch(const std::shared_ptr<job>& j) {
  if (j->options.singleton && j->running.load() > 0) return;
  j->running.fetch_add(1);
  {
    std::lock_guard lock(runs_->mu);
    ++runs_->active;
  }
  try {
    std::thread([j, runs = runs_] {
      // A failing run ends only itself; the job runs again at its next planned time.
      try {
        j->task();
      } catch (...) {
      }
      finish(*j, *runs);
    }).detach();
  } catch (const std::system_error&) {   // no thread to be had: this run is skipped
    finish(*j, *runs_, /*poke=*/false);  // the timer thread itself, holding the mutex
  }
}

void Scheduler::plan(job& j, SteadyTime now) {
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(j.interval);
  const auto step_ns = std::max<std::chrono::steady_clock::duration::rep>(step.count(), 1);
  const auto behind = (now - j.next).count();  // >= 0 here
  j.next += std::chrono::steady_clock::duration((behind / step_ns + 1) * step_ns);
}

void Scheduler::finish(job& j, runCount& runs, bool poke) {
  j.running.fetch_sub(1);
  if (poke) {
    std::lock_guard lock(runs.poke_mu);
    if (runs.poke) runs.poke();
  }
  std::lock_guard lock(runs.mu);
  --runs.active;
  runs.idle.notify_all();
}

}  // namespace pelorn::tasks
