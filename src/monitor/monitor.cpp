#include "monitor/monitor.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace pelorn::monitor {

// A first cut that keeps the status facts only; the Prometheus families come with /metrics.
struct Monitor::State {
  mutable std::mutex mu;
  std::optional<JobRun> last_run;
  std::map<std::string, VcenterState, std::less<>> vcenters;
  std::map<std::string, Sweep, std::less<>> sweeps;
  std::atomic<int64_t> kinds_unused{0};
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;

std::unique_ptr<Monitor> Monitor::New() { return std::unique_ptr<Monitor>(new Monitor()); }

void Monitor::RequestDone(std::string_view, unsigned, std::chrono::nanoseconds) {}
void Monitor::EventsStored(int64_t) {}

void Monitor::EventKindUnused() { state_->kinds_unused.fetch_add(1, std::memory_order_relaxed); }
int64_t Monitor::EventKindsUnused() const {
  return state_->kinds_unused.load(std::memory_order_relaxed);
}

void Monitor::JobRunDone(const JobRun& run) {
  std::lock_guard lock(state_->mu);
  state_->last_run = run;
}

void Monitor::VcenterLogin(std::string_view host, std::string_view error, Clock::time_point at) {
  std::lock_guard lock(state_->mu);
  auto it = state_->vcenters.find(host);
  if (it == state_->vcenters.end()) {
    it = state_->vcenters.emplace(std::string(host), VcenterState{.host = std::string(host)}).first;
  }
  if (error.empty()) {
    it->second.last_login = at;
  } else {
    it->second.last_error_at = at;
    it->second.last_error = std::string(error);
  }
}

void Monitor::SweepDone(const Sweep& sweep) {
  std::lock_guard lock(state_->mu);
  state_->sweeps.insert_or_assign(sweep.vcenter, sweep);
}

std::optional<JobRun> Monitor::LastJobRun() const {
  std::lock_guard lock(state_->mu);
  return state_->last_run;
}

std::vector<VcenterState> Monitor::Vcenters() const {
  std::lock_guard lock(state_->mu);
  std::vector<VcenterState> out;
  for (const auto& [host, v] : state_->vcenters) out.push_back(v);
  return out;
}

std::vector<Sweep> Monitor::LastSweeps() const {
  std::lock_guard lock(state_->mu);
  std::vector<Sweep> out;
  for (const auto& [host, s] : state_->sweeps) out.push_back(s);
  return out;
}

std::string Monitor::Scrape(const Gauges&) const { return {}; }

}  // namespace pelorn::monitor
