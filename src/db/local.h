// LocalDB: the Database over one SQLite file. Built once at start-up and shared by all
// threads; see database.h for the thread rule.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/pool.h"

namespace pelorn::db {

class LocalDB final : public Database {
 public:
  // The file at `path`, opened by `db`. `logger` must outlive the handle.
  LocalDB(log::Logger& logger, std::unique_ptr<Pool> db, std::string path);

  Status Close() override;
  // The one connection's own operations (transactions, migrations, Close) beside the statements.
  Pool& DB() override { return *db_; }
  log::Logger& Logger() override { return logger_; }
  queries::Queries& Queries() override { return queries_; }
  // BEGIN IMMEDIATE: the write lock is taken up front, so a transaction never fails halfway
  // for a lock held by another process.
  Status InTx(const Context& ctx, const std::function<Status(queries::Queries&)>& body) override;
  Status InGroupedTx(const Context& ctx,
                     const std::function<Status(queries::Queries&)>& body) override;
  // Read permission is not enough: SQLite quietly opens a file it may not write read-only, and
  // the first insert fails; so the file's and the directory's modes are checked too.
  Status CheckWritable(const Context& ctx) override;
  Status CheckUsable() override;
  Result<std::string> PrepareUpgrade() override;
  Status Migrate() override;
  Status MigratePelorn() override;
  Result<std::unique_ptr<Exclusive>> TryExclusive(std::string_view /*name*/) override {
    return std::make_unique<Exclusive>();
  }

 private:
  log::Logger& logger_;
  const std::unique_ptr<Pool> db_;
  const std::string path_;
  queries::Queries queries_;
};

// The connection statements of every start, in order.
inline constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode = WAL;",   "PRAGMA busy_timeout = 5000;",
    "PRAGMA synchronous = NORMAL;", "PRAGMA cache_size = 1000000000;",
    "PRAGMA foreign_keys = true;",  "PRAGMA temp_store = MEMORY;",
};

// Opens (creating when missing) the SQLite file at `path` with the six pragmas and checks that it
// answers; does not migrate. `logger` must outlive the handle.
Result<std::unique_ptr<LocalDB>> New(log::Logger& logger, const std::string& path);

// Opens the pool on "file:" + `path` and runs kPragmas on it; the first of them is what opens
// (or creates) the file. Logs each step; on failure logs the error too and returns it.
Result<std::unique_ptr<LocalDB>> newLocalDB(log::Logger& logger, const std::string& path);

}  // namespace pelorn::db
