// Our own schema-migration runner. It keeps the version table and reads the annotated SQL files
// exactly as the Go tool goose does ("goose_db_version"; "-- +goose Up", "-- +goose Down",
// "-- +goose StatementBegin", "-- +goose StatementEnd", "-- +goose NO TRANSACTION",
// "-- +goose ENVSUB ON|OFF"), so databases and files stay usable with goose's own tooling.
// It only migrates upward. Progress lines go to the given plain logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "db/migration_files.h"
#include "db/pool.h"
#include "log/logger.h"

namespace pelorn::db {

inline constexpr int64_t kMaxVersion = std::numeric_limits<int64_t>::max();
inline constexpr std::string_view kVersionTable = "goose_db_version";
// The version table of the service's own set (PelornMigrations), kept apart from goose's.
inline constexpr std::string_view kPelornVersionTable = "pelorn_db_version";

// "no next version found": the version table holds no applied row.
extern const Error kNoNextVersion;
// "no migration files found".
extern const Error kNoMigrationFiles;

// The statements of one direction of a migration file, as goose splits them.
struct SqlMigration {
  std::vector<std::string> statements;
  bool use_tx = true;  // false under "-- +goose NO TRANSACTION"
};
Result<SqlMigration> ParseSQLMigration(std::string_view text, bool up);

// The version in front of the first underscore of a file's base name; must be above 0.
Result<int64_t> NumericComponent(std::string_view path);

// Rounds a migration's elapsed time as its OK line shows it: above 1s to 10ms, above 1ms to
// 10µs, above 1µs to 10ns; shorter times unchanged.
std::chrono::nanoseconds RoundElapsed(std::chrono::nanoseconds d);

// Brings the database behind `pool` up to `target` (kMaxVersion: everything) from the
// "*.sql" files directly under `dir` of `files`, each pending migration in a transaction of
// its own. `dialect` must be "sqlite3" (or "sqlite"). `table` is the version table that records
// this set; a second set keeps its own so that neither sees the other's versions as missing.
Status MigrateUp(const Context& ctx, Pool& pool, std::span<const MigrationFile> files,
                 std::string_view dir, log::PlainLogger& out, std::string_view dialect = "sqlite3",
                 int64_t target = kMaxVersion, std::string_view table = kVersionTable);

}  // namespace pelorn::db
