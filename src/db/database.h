// The database handle, shared by every request and the job. Thread rule: all operations may be
// called from any thread; callers wait for a connection until their context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
// The cause of every error while the database server cannot be reached (it is down, or the
// connection broke): nothing was stored; worth trying again later.
extern const Error kUnreachable;

// Held while it lives: see Database::TryExclusive.
class Exclusive {
 public:
  virtual ~Exclusive() = default;
};

// The store of one service instance: the SQLite file (db::New, db/local.h), or a PostgreSQL database that
// several instances share. Everything but the start-up steps below is the same on both.
class Database {
 public:
  virtual ~Database() = default;
  // Prints "Shutting database" to stdout, then closes; later statements fail with
  // kDatabaseClosed.
  virtual Status Close() = 0;
  // Statements one at a time, each in a transaction of its own.
  virtual queries::DBTX& DB() = 0;
  virtual log::Logger& Logger() = 0;
  virtual queries::Queries& Queries() = 0;
  // Runs `body` in one transaction (no other statement of this instance interleaves on its
  // connection); commits when `body` succeeds, rolls back otherwise and returns `body`'s error.
  // On a database server `body` runs again when the server undid its transaction for a conflict
  // with another instance's; only the last run counts.
  virtual Status InTx(const Context& ctx, const std::function<Status(queries::Queries&)>& body) = 0;
  // The same for a short transaction on the request path: it queues with the one-statement
  // calls and shares their commits, so it costs about what one insert does. The price is
  // that `body` may run on another thread and more than once (only the last run counts): it
  // runs statements only, keeps its outcome in what it assigns, and logs nothing.
  virtual Status InGroupedTx(const Context& ctx,
                             const std::function<Status(queries::Queries&)>& body) = 0;

  // Whether the service can write now: a write can be begun (and is rolled back), and for a
  // file, it and its directory (for the -wal and -shm files) are writable. Gives up when `ctx`
  // ends, waiting for the connection or for a lock another connection holds; the error then
  // says the database is locked or the deadline passed.
  virtual Status CheckWritable(const Context& ctx) = 0;
  // Whether the service can keep data in it: CheckWritable without a deadline, and no damage
  // found (a file's PRAGMA quick_check). Run after the migrations.
  virtual Status CheckUsable() = 0;
  // Run before the migrations. A database that a newer build migrated (either set records a
  // version above this build's newest file) is refused with an error caused by kNewerSchema
  // that names both versions, and nothing is written. When the migrations are about to change a
  // file that already holds a schema, a consistent copy of it is first written beside it,
  // "<path>.bak-<version>" after the newest version it records, through SQLite's online backup;
  // that path is given back ("" when no copy was made: a new file, nothing to migrate, or a
  // database server, whose backups are its administrators'). A copy that cannot be written is an
  // error, so no upgrade of a file runs without one.
  virtual Result<std::string> PrepareUpgrade() = 0;
  // Brings the schema up to the newest built-in migration, printing its progress.
  virtual Status Migrate() = 0;
  // Then the service's own set (the indexes the job's paging needs, the accepted deliveries,
  // the ledger and the changes), after Migrate, recorded in "pelorn_db_version"; prints its
  // progress the same way.
  virtual Status MigratePelorn() = 0;

  // The turn of the job named `name` among every instance that shares the database, held until
  // the result is destroyed; nullptr when another instance holds it now. A file has one
  // instance, which always gets it.
  virtual Result<std::unique_ptr<Exclusive>> TryExclusive(std::string_view name) = 0;
};

// "database was migrated by a newer build": PrepareUpgrade's refusal.
extern const Error kNewerSchema;

}  // namespace pelorn::db
