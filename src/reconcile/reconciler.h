// Reconciliation: a sweep lists every VM of each allowed vCenter and corrects the inventory rows
// of that vCenter that drifted from it while events were missed (a VM without a live row gets
// one, a live row whose VM is gone is stamped deleted, a size or pool that changed gets an
// "Updates" row), each correction in a transaction with its "Ledger" entry, Origin 'reconcile'.
// Thread rule: every member may be called from any thread; sweeps never overlap (a second one
// asked for while one runs is turned away, not queued), and a sweep runs on its caller's thread,
// which must not be an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "base/context.h"
#include "db/database.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "vcenter/address.h"
#include "vcenter/credentials.h"

namespace pelorn::reconcile {

// The Origin of the "Ledger" entries a sweep writes.
inline constexpr char kOrigin[] = "reconcile";

// The vCenters a sweep visits, in order: each VCENTER_ALLOWED_HOSTS entry, read afresh, then each
// key of `credentials` (when given) that names no host and port before it.
std::vector<vcenter::AllowedHost> SweepHosts(const vcenter::Credentials* credentials);

struct Options {
  // The vCenters' own logins, whose hosts are swept too; none: only VCENTER_ALLOWED_HOSTS, with
  // the VCENTER_* login settings. Must outlive the Reconciler.
  const vcenter::Credentials* credentials = nullptr;
  // The clock of the sweep's time (DeletionTime, CreationTime, UpdateTime) and the entries'
  // recorded times; empty is the system clock.
  std::function<std::chrono::system_clock::time_point()> now{};
  // Has SweepAll run soon on a thread of the scheduler (tasks::Scheduler::RunExtra); empty when
  // reconciliation is off, and then Request starts nothing.
  std::function<void()> start{};
};

class Reconciler {
 public:
  // `logger`, `database` and `monitor` must outlive the Reconciler.
  Reconciler(log::Logger& logger, db::Database& database, monitor::Monitor& monitor,
             Options options = {});
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Sweeps each of SweepHosts() in turn and reports each sweep (Monitor::SweepDone; the vCenter
  // session reports its login). A vCenter whose listing failed anywhere (login, transport, a fault,
  // a bad answer) is left as it was, its error in the report; a database failure while
  // correcting ends that vCenter's sweep with its error, the corrections before it committed.
  // Rows of other vCenters are never written. Once `ctx` is done no further correction or
  // vCenter is started. False, doing nothing, when a sweep is running already.
  bool SweepAll(const Context& ctx);

  // Whether a sweep is running now.
  bool Running() const { return running_.load(); }

  enum class Requested { kStarted, kRunning, kOff };
  // Asks for a sweep now through Options::start, unless one is running or reconciliation is
  // off. Never waits.
  Requested Request();

  // The last sweep of each vCenter, as the monitor keeps them (sorted by vCenter).
  std::vector<monitor::Sweep> LastSweeps() const { return monitor_->LastSweeps(); }

 private:
  monitor::Sweep sweep(const Context& ctx, const vcenter::AllowedHost& host);

  log::Logger* logger_;
  db::Database* database_;
  monitor::Monitor* monitor_;
  Options options_;
  std::atomic<bool> running_{false};
};

}  // namespace pelorn::reconcile
