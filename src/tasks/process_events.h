// The event processing job: turns the stored VM-created events of the last day into inventory
// rows, one vCenter session per event. Thread rule: a run belongs to the scheduler's thread; the
// scheduler never starts two runs at once, so the job takes no lock.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "db/database.h"
#include "log/logger.h"

namespace pelorn::tasks {

// An aggregate of two borrowed pointers, built as `CronTask{&logger, db.get()}`; both must
// outlive every run.
struct CronTask {
  log::Logger* Logger = nullptr;
  db::Database* Database = nullptr;

  // One pass over the unprocessed events whose time lies within the last calendar day, oldest
  // first. Always gives no error: each failure is logged and leaves its event unprocessed, to be
  // tried again at the next run. Once `ctx` is done no further event is started. `logger` is the
  // same logger as `Logger`; the run's own entries go through it.
  Status RunVmCheck(const Context& ctx, log::Logger& logger);
};

}  // namespace pelorn::tasks
