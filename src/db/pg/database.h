// The Database and the read pool over a PostgreSQL database that several instances of the
// service share (DATABASE_URL). What SQLite's single writer gave for free, the server gives here
// through its isolation: every transaction, a one-statement call's included, runs SERIALIZABLE,
// so a check and the write it guards (a delivery seen before, a live row, an import's existing
// record) hold across instances as they do in one file; a transaction the server undid for a
// conflict with another instance's is run again, a few times, before its error is given.
//
// Connections are opened when needed, up to a bound, and one that broke (the server restarted,
// the network failed) is dropped and opened anew by the next caller: the handle reconnects by
// itself. While the server cannot be reached every call fails with an error caused by
// db::kUnreachable, having stored nothing.
//
// Thread rule: every operation may be called from any thread; a caller waits for a connection
// until its context ends.
#pragma once

#include <cstddef>
#include <memory>

#include "base/result.h"
#include "db/database.h"
#include "db/pg/url.h"
#include "db/read_pool.h"
#include "log/logger.h"

namespace pelorn::db::pg {

// Enough for the handler workers that write at once; more would only queue on the server.
inline constexpr std::size_t kDefaultConnections = 16;

// Connects once to `url`, so that a wrong URL or an unreachable server is told at start-up, and
// gives the handle; does not migrate. `logger` must outlive it.
Result<std::unique_ptr<Database>> Open(log::Logger& logger, const DatabaseUrl& url,
                                       std::size_t connections = kDefaultConnections);

// The read routes' connections to `url` (the same database, or a replica of it): each Read is
// one REPEATABLE READ, READ ONLY transaction, so a count and its rows agree. Connects when the
// first read comes.
std::unique_ptr<ReadPool> OpenReads(const DatabaseUrl& url,
                                    std::size_t connections = ReadPool::kDefaultSize);

// The key of the session advisory lock that a job's run holds on the server (see
// Database::TryExclusive), from the job's name; never change how it is made.
int64_t ExclusiveKey(std::string_view name);

}  // namespace pelorn::db::pg
