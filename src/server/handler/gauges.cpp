/*
 * Gathers gauges from three independent sources: a callback, a database read and the file system.
 * A source that is not set up or fails leaves its own gauges unset while the others are still
 * filled.
 */
#include "server/handler/gauges.h"

#include <filesystem>
#include <system_error>

#include "db/queries/queries.h"
#include "server/handler/event_time.h"

namespace pelorn::handler {

monitor::Gauges readGauges(const Handler& h, const Context& ctx) {
  monitor::Gauges g;
  if (h.AgedOutCount) g.events_aged_out = h.AgedOutCount();
  if (h.Reads != nullptr) {
    queries::PendingEvents pending;
    const Status read = h.Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
      auto got = queries::New(&tx).CountPendingEvents(ctx);
      if (!got) return got.error();
      pending = *got;
      return Ok();
    });
    if (read) {
      g.events_pending = pending.Count;
      // With nothing pending the count is 0 and the age stays unset, rather than 0.
      if (pending.OldestEventTime.Valid) {
        g.oldest_pending_age_seconds = unixNow() - pending.OldestEventTime.Int64;
      }
    } else {
      h.Logger->Warn("unable to count the pending events", "error", read.error());
    }
  }
  if (!h.DatabasePath.empty()) {
    std::error_code ec;
    const auto main = std::filesystem::file_size(h.DatabasePath, ec);
    if (!ec) {
      // No log file between checkpoints of a quiet database is nothing to add.
      const auto wal = std::filesystem::file_size(h.DatabasePath + "-wal", ec);
      // After a failed call `wal` holds the error value, the largest uintmax_t, so it must not be
      // added.
      g.database_bytes = static_cast<int64_t>(main + (ec ? 0 : wal));
    }
  }
  return g;
}

}  // namespace pelorn::handler
