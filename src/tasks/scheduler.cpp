#include "tasks/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "log/format.h"

namespace pelorn::tasks {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::chrono::nanoseconds kJobWait = 10s;
constexpr std::chrono::nanoseconds kStopBound = 12s;

struct Job {
  std::string id;
  std::chrono::nanoseconds interval;
  std::function<void()> task;
  Scheduler::JobOptions options;
  SteadyTime next{};  // the next planned run; set once the scheduler runs
  // Runs in flight; only the timer thread raises it, so "skip while running" needs no lock.
  std::atomic<int> running{0};
};

// What a run thread touches after its job: kept alive by the runs themselves, so a run that
// outlives a timed-out Shutdown (and the scheduler) stays safe.
struct RunCount {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
};

SteadyTime toSteady(std::chrono::system_clock::time_point t) {
  const auto from_now = t - std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(from_now);
}

class scheduler final : public Scheduler {
 public:
  explicit scheduler(std::chrono::nanoseconds job_wait) : job_wait_(job_wait) {}
  ~scheduler() override { (void)Shutdown(); }

  Result<std::string> NewJob(std::chrono::nanoseconds interval, std::function<void()> task,
                             JobOptions options) override {
    if (interval <= std::chrono::nanoseconds::zero()) {
      return Error("scheduler: the interval must be greater than zero, got " +
                   log::FormatDuration(interval));
    }
    if (!task) return Error("scheduler: the task is empty");
    auto job = std::make_shared<Job>();
    job->interval = interval;
    job->task = std::move(task);
    job->options = options;
    std::lock_guard lock(mu_);
    if (stopping_) return Error("scheduler: already shut down");
    job->id = boost::uuids::to_string(uuids_());
    if (started_) job->next = toSteady(options.start_at);
    jobs_.push_back(job);
    wake_.notify_all();
    return job->id;
  }

  void Start() override {
    std::lock_guard lock(mu_);
    if (started_ || stopping_) return;
    started_ = true;
    for (auto& job : jobs_) job->next = toSteady(job->options.start_at);
    timer_ = std::thread([this] { runTimer(); });
  }

  Status Shutdown() override {
    const auto bound = std::chrono::steady_clock::now() + kStopBound;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Ok();
      stopping_ = true;
    }
    wake_.notify_all();
    // The timer thread never runs a task itself, so this join is quick.
    if (timer_.joinable()) timer_.join();
    const auto deadline = std::min(
        bound, std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(job_wait_));
    std::unique_lock lock(runs_->mu);
    if (!runs_->idle.wait_until(lock, deadline, [&] { return runs_->active == 0; })) {
      return Error("scheduler: timed out after " + log::FormatDuration(job_wait_) +
                   " waiting for " + std::to_string(runs_->active) + " running job(s)");
    }
    return Ok();
  }

 private:
  void runTimer() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto now = std::chrono::steady_clock::now();
      SteadyTime earliest = SteadyTime::max();
      for (auto& job : jobs_) {
        if (job->next <= now) {
          launch(job);
          plan(*job, now);
        }
        earliest = std::min(earliest, job->next);
      }
      if (earliest == SteadyTime::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, earliest);
      }
    }
  }

  // The next planned time after `now`, counted from the previous one: missed times are skipped.
  static void plan(Job& job, SteadyTime now) {
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(job.interval);
    const auto step_ns = std::max<std::chrono::steady_clock::duration::rep>(step.count(), 1);
    const auto behind = (now - job.next).count();  // >= 0 here
    job.next += std::chrono::steady_clock::duration((behind / step_ns + 1) * step_ns);
  }

  void launch(const std::shared_ptr<Job>& job) {
    if (job->options.singleton && job->running.load() > 0) return;
    job->running.fetch_add(1);
    {
      std::lock_guard lock(runs_->mu);
      ++runs_->active;
    }
    try {
      std::thread([job, runs = runs_] {
        // A failing run ends only itself; the job runs again at its next planned time.
        try {
          job->task();
        } catch (...) {
        }
        finish(*job, *runs);
      }).detach();
    } catch (const std::system_error&) {  // no thread to be had: this run is skipped
      finish(*job, *runs_);
    }
  }

  static void finish(Job& job, RunCount& runs) {
    job.running.fetch_sub(1);
    std::lock_guard lock(runs.mu);
    --runs.active;
    runs.idle.notify_all();
  }

  const std::chrono::nanoseconds job_wait_;
  const std::shared_ptr<RunCount> runs_ = std::make_shared<RunCount>();
  std::thread timer_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Job>> jobs_;
  boost::uuids::random_generator uuids_;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace

Result<std::unique_ptr<Scheduler>> Scheduler::New() { return New(kJobWait); }

Result<std::unique_ptr<Scheduler>> Scheduler::New(std::chrono::nanoseconds job_wait) {
  try {
    return std::unique_ptr<Scheduler>(std::make_unique<scheduler>(job_wait));
  } catch (const std::exception& e) {  // the random generator could not be seeded
    return Error(std::string("scheduler: ") + e.what());
  }
}

}  // namespace pelorn::tasks
