// The facts of monitor::Gauges that only the database and its file can tell, read at the moment
// /metrics and the status page are asked.
#pragma once

#include <chrono>

#include "base/context.h"
#include "monitor/monitor.h"
#include "server/handler/handler.h"

namespace pelorn::handler {

// How long the status page, which runs on a connection's own thread, may wait for a read
// connection before it shows the database facts as unknown; the read itself is one index seek.
inline constexpr std::chrono::milliseconds kStatusReadWait{250};

// The pending events (count and oldest age) from h.Reads, the aged-out count from
// h.AgedOutCount, the size of h.DatabasePath and its "-wal" file. A fact that could not be
// read stays nullopt; a failed read is logged at WARN. Waits for a read connection until `ctx`
// ends.
monitor::Gauges readGauges(const Handler& h, const Context& ctx);

}  // namespace pelorn::handler
