// The event processing job: turns the stored VM-created events of the last day into inventory
// rows, with one vCenter session per source and run. Thread rule: a run belongs to the scheduler's
// thread; the scheduler never starts two runs at once, so the job takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/result.h"
#include "db/database.h"
#include "db/queries/records.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "vcenter/credentials.h"

namespace pelorn::tasks {

struct CronOptions {
  // The polling interval: the first pause of a failed event; each further failure doubles it,
  // up to an hour (or one interval, when that is longer), never past the event's day.
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  // The clock of the cut-off, of the pauses and of the "Ledger" entries' recorded times; empty is
  // the system clock (tests move their own).
  std::function<std::chrono::system_clock::time_point()> now{};
  // Pending events read per page: what a run holds in memory, and how many rows one hold of the
  // connection reads.
  int64_t page_size = 500;
  // Where runs and vCenter logins are reported; none: nowhere. Must outlive the CronTask.
  monitor::Monitor* monitor = nullptr;
  // The vCenters' own logins; none: every vCenter takes the VCENTER_* settings. Must outlive
  // the CronTask.
  const vcenter::Credentials* credentials = nullptr;
};

// When failed work may be tried again: per source that failed (its login, or the session's
// transport), and per event that failed otherwise. Kept in memory only: a restart forgets the
// pauses and tries everything once, which costs one run of today's behaviour and no schema.
// Bounded: past its limits a failure is simply not remembered, and that event is tried at the next
// run as it always was.
class RetryPauses {
 public:
  using Clock = std::chrono::system_clock;

  explicit RetryPauses(std::chrono::nanoseconds interval) : interval_(interval) {}

  // True when neither the event's source nor the event itself waits out a pause at `now`; a
  // pause ends strictly after its length has passed since the failure.
  bool Due(const queries::Events& event, Clock::time_point now) const;
  void SourceFailed(const std::string& source, Clock::time_point now);
  void SourceReachable(const std::string& source) { sources_.erase(source); }
  void EventFailed(const queries::Events& event, Clock::time_point now);
  void EventDone(const queries::Events& event) { events_.erase(event.Eid); }
  // Drops what can no longer matter: events at or before the run's cut-off, sources that last
  // failed more than a day ago.
  void Forget(int64_t cutoff, Clock::time_point now);

  static constexpr std::size_t kMaxSources = 4096;
  static constexpr std::size_t kMaxEvents = 100000;

 private:
  struct Pause {
    int failures = 0;
    Clock::time_point failed_at{};
    Clock::time_point next_try{};
    int64_t event_time = 0;  // events only
  };
  void failed(Pause& p, Clock::time_point now) const;

  const std::chrono::nanoseconds interval_;
  std::unordered_map<std::string, Pause> sources_;
  std::unordered_map<int64_t, Pause> events_;
};

// Built as `CronTask{&logger, db.get()}` (or with CronOptions); both pointers must outlive every
// run. One CronTask keeps its pauses from run to run.
class CronTask {
 public:
  CronTask(log::Logger* logger, db::Database* database, CronOptions options = {});

  // First gives up the unprocessed events whose time lies before the last calendar day and that
  // were not given up before: each is stamped and warned about once (its Eid, VM id and source),
  // a page at a time. Then one pass over the unprocessed events whose time lies within the last
  // calendar day, oldest first, read a page at a time; events stored after the pass began wait for
  // the next one. All events of one source share one vCenter session, logged in at the first of
  // them and out at the end of the run; each lookup gets the whole VCENTER_SESSION_TIMEOUT (a
  // session that fails for the transport is logged out, and a later event of its source, if
  // any, logs in anew). An event whose VM already has a live row from the same vCenter (no deletion
  // time) is marked processed without a second row, and logged at INFO with that row.
  // Always gives no error: each failure is logged and leaves its event unprocessed, to be tried
  // again after its pause. Within a pass a source that failed (its login, or the session's
  // transport) is not asked again: its remaining events are skipped and counted in one line at
  // the end, as are the repeats of the same failure from the same source. Once `ctx` is done no
  // further event is started. A run that worked on any event ends with one INFO line (done,
  // failed, skipped, time taken), and each row written has an INFO line; every run that read its
  // events is reported to the monitor. `logger` is the same logger as `Logger`; the run's own
  // entries go through it.
  Status RunVmCheck(const Context& ctx, log::Logger& logger);

  // How many events were given up unprocessed, as last read: by each run after its giving up,
  // and by RefreshAgedOutCount. nullopt before the first read or after a failed one. Safe from
  // any thread, and never waits (the status page calls it).
  std::optional<int64_t> AgedOutCount() const;
  // Reads the count now (at start-up, so the page has it before the first run); a failure is
  // logged and leaves nullopt.
  void RefreshAgedOutCount(const Context& ctx, log::Logger& logger);

  log::Logger* Logger = nullptr;
  db::Database* Database = nullptr;

 private:
  CronOptions options_;
  RetryPauses pauses_;
  std::atomic<int64_t> aged_out_count_{-1};  // -1: unknown
};

}  // namespace pelorn::tasks
