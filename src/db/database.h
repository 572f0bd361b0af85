// The database handle: one SQLite file behind a one-connection pool, shared by every request
// and the job. Thread rule: all operations may be called from any thread; callers wait for the
// single connection until their context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "db/queries/queries.h"
#include "log/logger.h"

namespace pelorn::db {

// "sql: database is closed": every statement after Close().
extern const Error kDatabaseClosed;
// The cause of "database is locked": another process held the lock past the busy timeout or
// the caller's deadline. Worth trying again later.
extern const Error kBusy;
// The cause of every error once the database file was removed or replaced while open: what
// would be written goes to a file nobody opens again, so nothing is.
extern const Error kFileGone;

class Pool;  // the one-connection pool (db/pool.h); a queries::DBTX

class Database {
 public:
  virtual ~Database() = default;
  // Prints "Shutting database" to stdout, then closes; later statements fail with
  // kDatabaseClosed.
  virtual Status Close() = 0;
  virtual Pool& DB() = 0;
  virtual log::Logger& Logger() = 0;
  virtual queries::Queries& Queries() = 0;
  // Runs `body` in one transaction on the single connection (no other statement interleaves);
  // commits when `body` succeeds, rolls back otherwise and returns `body`'s error.
  virtual Status InTx(const Context& ctx, const std::function<Status(queries::Queries&)>& body) = 0;
  // The same for a short transaction on the request path: it queues with the one-statement
  // calls and shares their commits, so it costs about what one insert does. The price is
  // that `body` may run on another thread and more than once (only the last run counts): it
  // runs statements only, keeps its outcome in what it assigns, and logs nothing.
  virtual Status InGroupedTx(const Context& ctx,
                             const std::function<Status(queries::Queries&)>& body) = 0;
};

// Opens (creating when missing) the SQLite file at `url` with the six pragmas; does not
// migrate. `logger` must outlive the handle.
Result<std::unique_ptr<Database>> New(log::Logger& logger, const std::string& url);

// Whether the service can write the opened file at `path` now: it and its directory (for the
// -wal and -shm files) are writable, and a write can be begun (the file's write lock taken) and
// rolled back on the one connection. Gives up when `ctx` ends, waiting for the connection or for
// a lock another connection holds; the error then says the database is locked or the deadline
// passed.
Status CheckWritable(Database& db, const Context& ctx, const std::string& path);

// Whether the service can keep data in the opened file at `path`: CheckWritable without a
// deadline, and PRAGMA quick_check finds no damage. Run after Migrate.
Status CheckUsable(Database& db, const std::string& path);

// "database was migrated by a newer build": PrepareUpgrade's refusal.
extern const Error kNewerSchema;

// Run before Migrate, at `path`, the file `db` opened. A file that a newer build migrated (either
// set records a version above this build's newest file) is refused with an error caused by
// kNewerSchema that names both versions, and nothing is written. When the migrations are about to
// change a file that already holds a schema, a consistent copy of it is first written beside it,
// "<path>.bak-<version>" after the newest version it records, through SQLite's online backup;
// that path is given back ("" when no copy was needed: a new file, or nothing to migrate). A copy
// that cannot be written is an error, so no upgrade runs without one.
Result<std::string> PrepareUpgrade(Database& db, const std::string& path);

// Brings the schema up to the newest built-in migration.
Status Migrate(Database& db);

// Then the service's own set (the indexes the job's paging needs, the accepted deliveries),
// after Migrate, recorded in "pelorn_db_version"; prints its progress the same way.
Status MigratePelorn(Database& db);

}  // namespace pelorn::db
