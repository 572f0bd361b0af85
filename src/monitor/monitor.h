// What the service knows about its own running, in one place: the counters and histograms that
// GET /metrics serves in the Prometheus text format, and the latest facts the status page shows
// (the last job run, each vCenter's last login, the last sweep per vCenter). The job, the
// reconciliation and the HTTP handler report here; nothing here does I/O. Thread rule: every
// member may be called from any thread and none waits for long (the I/O threads call them).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorn::monitor {

using Clock = std::chrono::system_clock;

// One run of the event job that got as far as reading its events.
struct JobRun {
  Clock::time_point started{};
  std::chrono::nanoseconds took{};
  int64_t done = 0;     // events that became (or were found to have) their inventory row
  int64_t failed = 0;   // events tried that stay unprocessed
  int64_t skipped = 0;  // events not tried: their vCenter failed earlier in the run
};

// A vCenter as the logins to it went. `host` is the allowed "host[:port]" entry's text.
struct VcenterState {
  std::string host;
  std::optional<Clock::time_point> last_login;  // the last login that succeeded
  std::optional<Clock::time_point> last_error_at;
  std::string last_error;  // that failure's text, never a secret
};

// One reconciliation sweep of one vCenter.
struct Sweep {
  std::string vcenter;  // the allowed "host[:port]" entry's text
  Clock::time_point started{};
  std::chrono::nanoseconds took{};
  int64_t seen = 0;        // VMs the vCenter listed
  int64_t added = 0;       // inventory rows created for VMs that had none
  int64_t stamped = 0;     // rows stamped deleted for VMs that are gone
  int64_t updated = 0;     // update rows for a size or placement that drifted
  std::string error = {};  // empty when the sweep completed
};

// Read at scrape time by whoever serves /metrics, since only they can ask the database. A fact
// left nullopt (unknown, or nothing to tell) is left out of the scrape rather than shown as 0.
struct Gauges {
  // Unprocessed and not given up: the job still tries them.
  std::optional<int64_t> events_pending = {};
  std::optional<int64_t> oldest_pending_age_seconds = {};  // nullopt too when nothing is pending
  std::optional<int64_t> events_aged_out = {};
  std::optional<int64_t> database_bytes = {};  // the database file plus its write-ahead log
};

class Monitor {
 public:
  static std::unique_ptr<Monitor> New();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // One answered request. `route` is the route's pattern as the route table names it ("other"
  // for what matched none), never the raw path: the label set stays bounded whatever is asked.
  void RequestDone(std::string_view route, unsigned status, std::chrono::nanoseconds took);
  // Events the intake routes stored (repeats of a delivery not counted).
  void EventsStored(int64_t n = 1);
  // An event that /api/event took and stored nothing for, its kind not being one it uses.
  void EventKindUnused();
  // How many such events were taken since the start.
  int64_t EventKindsUnused() const;
  // A job run's result; also counts its events processed and failed.
  void JobRunDone(const JobRun& run);
  // A login attempt to an allowed vCenter. `error` is empty on success.
  void VcenterLogin(std::string_view host, std::string_view error, Clock::time_point at);
  // A finished (or failed) sweep; the last one per vCenter is kept.
  void SweepDone(const Sweep& sweep);
  // Whether the listener accepts connections: true once it listens, false again when the
  // shutdown closes it. False until told.
  void SetListening(bool up);
  bool Listening() const;

  std::optional<JobRun> LastJobRun() const;
  // Sorted by host.
  std::vector<VcenterState> Vcenters() const;
  // Sorted by vCenter.
  std::vector<Sweep> LastSweeps() const;

  // Everything above plus `now` and the build information, in the Prometheus text exposition
  // format 0.0.4 (kContentType).
  std::string Scrape(const Gauges& now) const;

  static constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

 private:
  Monitor();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelorn::monitor
