/*
 * Keeps the service's running figures in two forms: Prometheus metrics in a registry, and plain
 * copies of the latest job run, vCenter logins and sweeps for callers that want values rather than
 * text. The methods that report those three update the metrics first and then the copy under a
 * mutex, so a reader in between can see the one without the other. Requests go through a cache of
 * metric pointers with a mutex of its own. Scrape joins the registry's families with the gauges
 * its caller passes in. No setup call is needed, since construction registers the families.
 */
#include "monitor/monitor.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "version/version.h"

namespace pelorn::monitor {

namespace {

namespace prom = prometheus;

// From a page served from memory to an export or a modify that waits on a vCenter.
const prom::Histogram::BucketBoundaries kRequestSeconds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// From a run with nothing to do to one that logs in to every vCenter of a long backlog.
const prom::Histogram::BucketBoundaries kJobRunSeconds = {0.01, 0.1, 0.5, 1,   5,   10,
                                                          30,   60,  300, 900, 3600};

// The fraction is kept: 2500000 ns gives 0.0025, where a cast to whole seconds would give 0 for
// nearly all requests.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
double unixSeconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The registry owns the family, so the returned reference must not outlive `r`. Samples exist only
// once Add has been called with a label set.
prom::Family<prom::Counter>& counter(prom::Registry& r, const char* name, const char* help) {
  return prom::BuildCounter().Name(name).Help(help).Register(r);
}
prom::Family<prom::Gauge>& gauge(prom::Registry& r, const char* name, const char* help) {
  return prom::BuildGauge().Name(name).Help(help).Register(r);
}
prom::Family<prom::Histogram>& histogram(prom::Registry& r, const char* name, const char* help) {
  return prom::BuildHistogram().Name(name).Help(help).Register(r);
}

// A gauge read at scrape time: no family at all when the fact is unknown.
void appendScraped(std::vector<prom::MetricFamily>& out, const char* name, const char* help,
                   std::optional<int64_t> value) {
  // Tests presence, not the number: a value of 0 is still appended.
  if (!value) return;
  prom::ClientMetric m;
  m.gauge.value = static_cast<double>(*value);
  out.push_back({name, help, prom::MetricType::Gauge, {std::move(m)}});
}

}  // namespace

// The registry has to stay the first member: the references below are initialized from it in
// declaration order. The two mutexes guard separate maps, and no method holds both.
struct Monitor::State {
  // Families hold their own locks; the registry outlives every reference into it.
  prom::Registry registry;
  prom::Family<prom::Counter>& requests =
      counter(registry, "pelorn_http_requests_total",
              "HTTP requests answered, by route pattern (\"other\" for none) and status code.");
  prom::Family<prom::Histogram>& request_seconds =
      histogram(registry, "pelorn_http_request_duration_seconds",
                "Time from a request's arrival at the handler to its answer (a streamed "
                "answer's body not included), by route pattern.");
  // Add({}) creates the one unlabelled counter at construction, so it is scraped as 0 before the
  // first event and later increments need no lookup.
  prom::Counter& events_stored = counter(registry, "pelorn_events_stored_total",
                                         "Created-VM events stored by the intake (repeated "
                                         "deliveries not counted).")
                                     .Add({});
  prom::Counter& events_kind_unused =
      counter(registry, "pelorn_events_kind_unused_total",
              "Events /api/event took and stored nothing for, their kind being one it does not "
              "use.")
          .Add({});
  prom::Counter& events_processed =
      counter(registry, "pelorn_events_processed_total",
              "Events the job turned into (or found to have) their inventory row.")
          .Add({});
  prom::Counter& events_failed =
      counter(registry, "pelorn_events_failed_total",
              "Events the job tried that stayed unprocessed (tried again after a pause).")
          .Add({});
  prom::Counter& events_skipped =
      counter(registry, "pelorn_events_skipped_total",
              "Events the job did not try because their vCenter failed earlier in the run.")
          .Add({});
  prom::Counter& job_runs =
      counter(registry, "pelorn_job_runs_total", "Runs of the event job that read their events.")
          .Add({});
  // The bounds go to Add because they belong to each histogram, not to the family. A run of 45 s
  // is first counted at the bound 60 and, the text format being cumulative, in the larger ones
  // too.
  prom::Histogram& job_seconds =
      histogram(registry, "pelorn_job_run_duration_seconds", "How long each event job run took.")
          .Add({}, kJobRunSeconds);
  // Added at the first run, so that no run yet is no sample rather than the epoch.
  prom::Family<prom::Gauge>& job_last_run =
      gauge(registry, "pelorn_job_last_run_timestamp_seconds",
            "When the last event job run started, in Unix seconds.");
  prom::Family<prom::Counter>& logins =
      counter(registry, "pelorn_vcenter_logins_total",
              "Login attempts to each allowed vCenter, by outcome (success or failure).");
  prom::Family<prom::Gauge>& last_login =
      gauge(registry, "pelorn_vcenter_last_login_timestamp_seconds",
            "When the last successful login to each vCenter happened, in Unix seconds.");
  prom::Family<prom::Counter>& sweeps =
      counter(registry, "pelorn_reconcile_sweeps_total",
              "Reconciliation sweeps of each vCenter, by outcome (success or failure).");
  prom::Family<prom::Counter>& sweep_rows =
      counter(registry, "pelorn_reconcile_rows_total",
              "Inventory rows the reconciliation changed, by vCenter and change (added, "
              "stamped deleted, updated).");
  prom::Family<prom::Gauge>& sweep_seconds =
      gauge(registry, "pelorn_reconcile_last_sweep_duration_seconds",
            "How long the last sweep of each vCenter took.");
  prom::Family<prom::Gauge>& sweep_vms =
      gauge(registry, "pelorn_reconcile_last_sweep_vms", "VMs the last sweep of each vCenter saw.");
  prom::Family<prom::Gauge>& sweep_at =
      gauge(registry, "pelorn_reconcile_last_sweep_timestamp_seconds",
            "When the last sweep of each vCenter started, in Unix seconds.");

  // The request metrics by route and status code, so that a request costs two lookups here
  // rather than a family's construction of a fresh metric each time.
  struct route {
    // Points into request_seconds, which owns the histogram. Nothing here removes a metric from
    // its family, so the pointer holds as long as the registry does.
    prom::Histogram* seconds = nullptr;
    // A null pointer marks a code whose counter has not been fetched from the family yet.
    std::map<unsigned, prom::Counter*> by_code;
  };
  // Guards the maps only, not the metrics they point to, which do their own synchronizing.
  std::mutex routes_mu;
  // The transparent std::less<> lets find take a string_view, so a known route is looked up
  // without building a string.
  std::map<std::string, route, std::less<>> routes;

  std::atomic<bool> listening{false};

  // Guards the three members below; mutable because the const readers lock it too.
  mutable std::mutex mu;
  std::optional<JobRun> last_run;
  std::map<std::string, VcenterState, std::less<>> vcenters;
  std::map<std::string, Sweep, std::less<>> last_sweeps;

  State() {
    // The family's reference is not kept, as the value is set once and does not change.
    gauge(registry, "pelorn_build_info",
          "The running build: always 1, the build's facts in the labels.")
        .Add({{"version", std::string(version::Value)},
              {"revision", std::string(version::Sha1Ver)},
              {"build_time", std::string(version::BuildTime)},
              {"runtime", std::string(version::RuntimeVersion())}})
        .Set(1);
  }
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr's deleter needs State complete, which it is not in the header.
Monitor::~Monitor() = default;

// make_unique could not reach the private constructor.
std::unique_ptr<Monitor> Monitor::New() { return std::unique_ptr<Monitor>(new Monitor()); }

// The first 404 on a route creates its histogram and a counter for 404; a second 404 finds both; a
// 200 on that route then adds just a counter.
void Monitor::RequestDone(std::string_view route, unsigned status, std::chrono::nanoseconds took) {
  prom::Counter* count = nullptr;
  prom::Histogram* time = nullptr;
  {
    std::lock_guard lock(state_->routes_mu);
    auto it = state_->routes.find(route);
    if (it == state_->routes.end()) {
      it = state_->routes.emplace(std::string(route), State::route{}).first;
      // Labelled by route alone, so all status codes of a route share one histogram.
      it->second.seconds =
          &state_->request_seconds.Add({{"route", std::string(route)}}, kRequestSeconds);
    }
    // A reference into the map, so that assigning to it below fills the cache for the next
    // request.
    prom::Counter*& c = it->second.by_code[status];
    if (c == nullptr) {
      c = &state_->requests.Add({{"route", std::string(route)}, {"code", std::to_string(status)}});
    }
    count = c;
    time = it->second.seconds;
  }
  // Done after the lock is released: the metrics take concurrent updates, and the pointers stay
  // valid without it.
  count->Increment();
  time->Observe(seconds(took));
}

// Counters only go up, so `n` must not be negative.
void Monitor::EventsStored(int64_t n) { state_->events_stored.Increment(static_cast<double>(n)); }

void Monitor::EventKindUnused() { state_->events_kind_unused.Increment(); }
// The metric is the only store of this count; its double holds whole numbers exactly up to 2^53.
int64_t Monitor::EventKindsUnused() const {
  return static_cast<int64_t>(state_->events_kind_unused.Value());
}

void Monitor::JobRunDone(const JobRun& run) {
  state_->job_runs.Increment();
  state_->job_seconds.Observe(seconds(run.took));
  // For labels it already has, Add returns the existing gauge, so later runs overwrite the first
  // one's value.
  state_->job_last_run.Add({}).Set(unixSeconds(run.started));
  state_->events_processed.Increment(static_cast<double>(run.done));
  state_->events_failed.Increment(static_cast<double>(run.failed));
  state_->events_skipped.Increment(static_cast<double>(run.skipped));
  std::lock_guard lock(state_->mu);
  state_->last_run = run;
}

void Monitor::VcenterLogin(std::string_view host, std::string_view error, Clock::time_point at) {
  const std::string vcenter(host);
  // The series for an outcome appears with its first occurrence: a vCenter that has had only
  // successes has no failure series.
  state_->logins.Add({{"vcenter", vcenter}, {"outcome", error.empty() ? "success" : "failure"}})
      .Increment();
  // A failure leaves the time of the last success standing.
  if (error.empty()) state_->last_login.Add({{"vcenter", vcenter}}).Set(unixSeconds(at));
  std::lock_guard lock(state_->mu);
  auto it = state_->vcenters.find(host);
  if (it == state_->vcenters.end()) {
    VcenterState first;
    first.host = vcenter;
    it = state_->vcenters.emplace(vcenter, std::move(first)).first;
  }
  // Each outcome writes only its own fields. After a failure at 10:00 and a success at 10:05 both
  // are kept, and a reader compares the times to see which came last.
  if (error.empty()) {
    it->second.last_login = at;
  } else {
    it->second.last_error_at = at;
    it->second.last_error = std::string(error);
  }
}

// A failed sweep takes the same path as a completed one: the rows it reports are counted, and its
// figures replace the gauges of the sweep before.
void Monitor::SweepDone(const Sweep& sweep) {
  const prom::Labels vc = {{"vcenter", sweep.vcenter}};
  state_->sweeps
      .Add({{"vcenter", sweep.vcenter}, {"outcome", sweep.error.empty() ? "success" : "failure"}})
      .Increment();
  // The first pair fixes the element type for the braced ones. With 3 added, 0 stamped and 1
  // updated, the three counters rise by 3, 0 and 1.
  for (const auto& [change, n] :
       {std::pair{"added", sweep.added}, {"stamped", sweep.stamped}, {"updated", sweep.updated}}) {
    // Every change is there from the first sweep on, so a rate over it starts at 0.
    state_->sweep_rows.Add({{"vcenter", sweep.vcenter}, {"change", change}})
        .Increment(static_cast<double>(n));
  }
  state_->sweep_seconds.Add(vc).Set(seconds(sweep.took));
  state_->sweep_vms.Add(vc).Set(static_cast<double>(sweep.seen));
  state_->sweep_at.Add(vc).Set(unixSeconds(sweep.started));
  std::lock_guard lock(state_->mu);
  // Replaces the whole entry, so an error from an earlier sweep does not linger after one that
  // completed.
  state_->last_sweeps.insert_or_assign(sweep.vcenter, sweep);
}

void Monitor::SetListening(bool up) { state_->listening.store(up); }
bool Monitor::Listening() const { return state_->listening.load(); }

// Empty until the first JobRunDone; the copy is made while the lock is held.
std::optional<JobRun> Monitor::LastJobRun() const {
  std::lock_guard lock(state_->mu);
  return state_->last_run;
}

std::vector<VcenterState> Monitor::Vcenters() const {
  std::lock_guard lock(state_->mu);
  std::vector<VcenterState> out;
  // The map's order is that of the text, so "vc10" comes before "vc2".
  for (const auto& [host, v] : state_->vcenters) out.push_back(v);
  return out;
}

std::vector<Sweep> Monitor::LastSweeps() const {
  std::lock_guard lock(state_->mu);
  std::vector<Sweep> out;
  for (const auto& [host, s] : state_->last_sweeps) out.push_back(s);
  return out;
}

// Takes neither of State's mutexes. The values in `now` are added to the collected copy and not
// registered, so a fact that is unknown at the next scrape leaves no old value behind.
std::string Monitor::Scrape(const Gauges& now) const {
  std::vector<prom::MetricFamily> families = state_->registry.Collect();
  appendScraped(families, "pelorn_events_pending",
                "Events stored and not yet processed that the job still tries.",
                now.events_pending);
  appendScraped(families, "pelorn_events_oldest_pending_age_seconds",
                "How long ago the oldest pending event happened (absent when none is pending).",
                now.oldest_pending_age_seconds);
  appendScraped(families, "pelorn_events_aged_out",
                "Unprocessed events the job gave up when they left its one-day window.",
                now.events_aged_out);
  appendScraped(families, "pelorn_database_size_bytes",
                "The SQLite database file plus its write-ahead log.", now.database_bytes);
  return prom::TextSerializer().Serialize(families);
}

}  // namespace pelorn::monitor
