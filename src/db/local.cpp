#include "db/local.h"

#include <cstdio>
#include <utility>

#include "db/migrate.h"

namespace pelorn::db {

LocalDB::LocalDB(log::Logger& logger, std::unique_ptr<Pool> db)
    : logger_(logger), db_(std::move(db)), queries_(queries::New(db_.get())) {}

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
  queries::Queries q = queries::New(tx->get());
  if (Status st = body(q); !st) {
    (void)(*tx)->Rollback();
    return st;
  }
  return (*tx)->Commit();
}

Result<std::unique_ptr<LocalDB>> newLocalDB(log::Logger& logger, const std::string& path) {
  auto pool = Pool::New("file:" + path);
  if (!pool) {
    logger.Error("can't open database connection", "error", pool.error());
    return pool.error();
  }
  const Context ctx = Context::Background();
  for (const std::string_view stmt : kPragmas) {
    logger.Debug("Setting pragma", "pragma", stmt);
    if (Status st = (*pool)->ExecContext(ctx, stmt, {}); !st) {
      logger.Error("failed to execute pragma statement", "stmt", stmt, "error", st.error());
      return st.error();
    }
  }
  return std::make_unique<LocalDB>(logger, std::move(*pool));
}

Result<std::unique_ptr<Database>> New(log::Logger& logger, const std::string& url) {
  auto db = newLocalDB(logger, url);
  if (!db) return db.error();
  if (Status st = (*db)->DB().PingContext(Context::Background()); !st) return st.error();
  return std::unique_ptr<Database>(std::move(*db));
}

Status Migrate(Database& db) {
  return MigrateUp(Context::Background(), db.DB(), BuiltinMigrations(), "migrations", log::Plain(),
                   "sqlite3", kMaxVersion);
}

Status MigratePelorn(Database& db) {
  return MigrateUp(Context::Background(), db.DB(), PelornMigrations(), "migrations_pelorn",
                   log::Plain(), "sqlite3", kMaxVersion, kPelornVersionTable);
}

}  // namespace pelorn::db
