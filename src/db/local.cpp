/*
 * Serves one SQLite file through a pool with a single connection, and adds the start-up and health
 * steps around it. New opens the pool, sets the connection up and pings it. After that
 * PrepareUpgrade has to run before Migrate and MigratePelorn, and CheckUsable after them, because
 * its test write needs a table of the schema. Transaction bodies get a Queries bound to their
 * transaction, while queries_ goes to the pool directly. Only the backup opens a second
 * connection.
 */
#include "db/local.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

#include "db/conn.h"
#include "db/migrate.h"

namespace pelorn::db {

// queries_ keeps a plain pointer into db_, so db_ must stay declared before it: it is then built
// first and destroyed last. The callback captures this, so the object must stay at one address for
// as long as the pool can call it.
LocalDB::LocalDB(log::Logger& logger, std::unique_ptr<Pool> db, std::string path)
    : logger_(logger),
      db_(std::move(db)),
      path_(std::move(path)),
      queries_(queries::New(db_.get())) {
  // Once, not per refused request: the file stays gone until someone restarts the service.
  db_->OnFileGone([this](const std::string& file, const Error& err) {
    logger_.Error("database file removed or replaced, refusing every statement", "file", file,
                  "error", err);
  });
}

Status LocalDB::Close() {
  // Straight to stdout so that the line shows whatever the log level.
  std::fputs("Shutting database\n", stdout);
  std::fflush(stdout);
  logger_.Debug("test");
  return db_->Close();
}

Status LocalDB::InTx(const Context& ctx, const std::function<Status(queries::Queries&)>& body) {
  auto tx = db_->BeginTx(ctx, "BEGIN IMMEDIATE");
  if (!tx) return tx.error();
  // Bound to the transaction, so the body has to use this Queries; statements sent through the
  // handle's own Queries() would not belong to it.
  queries::Queries q = queries::New(tx->get());
  if (Status st = body(q); !st) {
    (void)(*tx)->Rollback();
    return st;
  }
  return (*tx)->Commit();
}

Status LocalDB::InGroupedTx(const Context& ctx,
                            const std::function<Status(queries::Queries&)>& body) {
  // The pool may run the lambda again, each time with the transaction of that run, so the Queries
  // is built inside it.
  return db_->GroupedTx(ctx, [&](queries::DBTX& tx) {
    queries::Queries q = queries::New(&tx);
    return body(q);
  });
}

Result<std::unique_ptr<LocalDB>> newLocalDB(log::Logger& logger, const std::string& path) {
  auto pool = Pool::New("file:" + path);
  if (!pool) {
    logger.Error("can't open database connection", "error", pool.error());
    return pool.error();
  }
  const Context ctx = Context::Background();
  // Except for the journal mode, these settings belong to the connection and not to the file, so
  // running them once is enough only because the pool has one connection.
  for (const std::string_view stmt : kPragmas) {
    logger.Debug("Setting pragma", "pragma", stmt);
    if (Status st = (*pool)->ExecContext(ctx, stmt, {}); !st) {
      logger.Error("failed to execute pragma statement", "stmt", stmt, "error", st.error());
      return st.error();
    }
  }
  return std::make_unique<LocalDB>(logger, std::move(*pool), path);
}

Result<std::unique_ptr<LocalDB>> New(log::Logger& logger, const std::string& path) {
  auto db = newLocalDB(logger, path);
  if (!db) return db.error();
  if (Status st = (*db)->DB().PingContext(Context::Background()); !st) return st.error();
  return db;
}

Status LocalDB::CheckWritable(const Context& ctx) {
  const std::filesystem::path file(path_);
  if (!path_.empty()) {
    const std::filesystem::path dir =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    for (const auto& [what, p] : {std::pair{"file", file}, std::pair{"directory", dir}}) {
      if (::access(p.c_str(), W_OK) != 0) {
        return Error(std::string("cannot write the database ") + what + " " + p.string() + ": " +
                     std::strerror(errno));
      }
    }
  }
  // A write that is rolled back: the open descriptor, the write-ahead log and the lock files
  // all have to take it, whoever the process runs as.
  auto tx = db_->BeginTx(ctx, "BEGIN IMMEDIATE");
  if (!tx) return Error::Wrap("cannot write the database", tx.error());
  // WHERE 0 matches no row, so nothing changes even before the rollback, but the "Events" table
  // must exist.
  Status wrote = (*tx)->ExecContext(ctx, R"(DELETE FROM "Events" WHERE 0)", {});
  (void)(*tx)->Rollback();
  if (!wrote) return Error::Wrap("cannot write the database", wrote.error());
  return Ok();
}

Status LocalDB::CheckUsable() {
  const Context ctx = Context::Background();
  if (auto writable = CheckWritable(ctx); !writable) return writable;

  std::string problems;
  int lines = 0;
  // quick_check answers with one row "ok" or with a row per problem. lines counts just the problem
  // rows: five of them give the first three, joined by "; ".
  Status checked =
      db_->QueryContext(ctx, "PRAGMA quick_check", {}, [&](queries::RowReader& r) -> Status {
        std::string line;
        r.Read(line);
        // The first few lines say enough; a badly damaged file has thousands.
        if (line != "ok" && lines++ < 3) problems += (problems.empty() ? "" : "; ") + line;
        return Ok();
      });
  if (!checked) return Error::Wrap("quick_check failed", checked.error());
  if (!problems.empty()) return Error("quick_check found damage: " + problems);
  return Ok();
}

Result<std::string> LocalDB::PrepareUpgrade() {
  const Context& ctx = Context::Background();
  auto builtin = ReadSetVersion(ctx, *db_, BuiltinMigrations(), "migrations");
  if (!builtin) return builtin.error();
  auto own =
      ReadSetVersion(ctx, *db_, PelornMigrations(), "migrations_pelorn", kPelornVersionTable);
  if (!own) return own.error();
  // Refusal comes before the copy, so a database from a newer build leaves no backup file behind.
  if (Status st = RefuseNewer(*builtin, *own); !st) return st.error();
  // A file without the first set's table is new: there is nothing in it to keep.
  if (builtin->recorded == 0 || (!builtin->pending() && !own->pending())) return std::string();

  // Recorded versions 12 and 3 give "<path>.bak-12".
  const std::string copy =
      path_ + ".bak-" + std::to_string(std::max(builtin->recorded, own->recorded));
  // A separate read-only connection does the copying. It is closed before st is looked at, so a
  // failed copy lets go of the file too.
  auto conn = Conn::Open("file:" + path_, Conn::Mode::kReadOnly);
  if (!conn) return Error::Wrap("cannot open the database to back it up", conn.error());
  Status st = (*conn)->BackupTo(copy);
  (void)(*conn)->Close();
  if (!st) return Error::Wrap("cannot back up the database before migrating it", st.error());
  return copy;
}

Status LocalDB::Migrate() {
  return MigrateUp(Context::Background(), *db_, BuiltinMigrations(), "migrations", log::Plain());
}

// The two sets count versions in tables of their own, so both may use the same number.
Status LocalDB::MigratePelorn() {
  return MigrateUp(Context::Background(), *db_, PelornMigrations(), "migrations_pelorn",
                   log::Plain(), kPelornVersionTable);
}

}  // namespace pelorn::db
