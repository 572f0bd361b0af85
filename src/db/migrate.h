// Our own schema-migration runner. It brings a database up to date from annotated SQL files
// ("-- +goose Up", "-- +goose Down", "-- +goose StatementBegin", "-- +goose StatementEnd") and
// records each applied version in a table of the set's own, the one existing databases hold
// ("goose_db_version"). It only migrates upward: what follows "Down" is never run. Progress
// lines go to the given plain logger.
#pragma once

#include <chrono>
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

inline constexpr std::string_view kVersionTable = "goose_db_version";
// The version table of the service's own set (PelornMigrations), kept apart from the first.
inline constexpr std::string_view kPelornVersionTable = "pelorn_db_version";

// "no next version found": the version table holds no applied row.
extern const Error kNoNextVersion;
// "no migration files found".
extern const Error kNoMigrationFiles;

// The statements of a migration file's "Up" part, in order: one per statement ending in a
// semicolon, or one per StatementBegin/StatementEnd block. Fails on a malformed file.
Result<std::vector<std::string>> ParseSQLMigration(std::string_view text);

// Rounds a migration's elapsed time as its OK line shows it: above 1s to 10ms, above 1ms to
// 10µs, above 1µs to 10ns; shorter times unchanged.
std::chrono::nanoseconds RoundElapsed(std::chrono::nanoseconds d);

// Where one set stands in a file, read without changing anything (no version table is created).
struct SetVersion {
  int64_t recorded = 0;      // the newest version the set's table records; 0 without a table
  int64_t newest_known = 0;  // the newest of the set's files
  bool pending() const { return newest_known > recorded; }
  // Migrated by a build that has files this one lacks: migrating it would be guesswork.
  bool newer() const { return recorded > newest_known; }
};
Result<SetVersion> ReadSetVersion(const Context& ctx, Pool& pool,
                                  std::span<const MigrationFile> files, std::string_view dir,
                                  std::string_view table = kVersionTable);

// Brings the database behind `pool` up to the newest of the "*.sql" files directly under `dir`
// of `files`, each pending migration in a transaction of its own. `table` is the version table
// that records this set; a second set keeps its own so that neither sees the other's versions
// as missing.
Status MigrateUp(const Context& ctx, Pool& pool, std::span<const MigrationFile> files,
                 std::string_view dir, log::PlainLogger& out,
                 std::string_view table = kVersionTable);

}  // namespace pelorn::db
