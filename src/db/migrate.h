// Our own schema-migration runner. It brings a database up to date from annotated SQL files
// ("-- +goose Up", "-- +goose Down", "-- +goose StatementBegin", "-- +goose StatementEnd") and
// records each applied version in a table of the set's own, the one existing databases hold
// ("goose_db_version"). It only migrates upward: what follows "Down" is never run. Progress
// lines go to the given plain logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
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

// A statement as a migrator's errors quote it: no comment lines, no empty lines.
std::string ClearStatement(std::string_view statement);

// Rounds a migration's elapsed time as its OK line shows it: above 1s to 10ms, above 1ms to
// 10µs, above 1µs to 10ns; shorter times unchanged.
std::chrono::nanoseconds RoundElapsed(std::chrono::nanoseconds d);

// One file of a set as a migrator applies it.
struct Migration {
  int64_t version = 0;
  std::string source;  // path inside the file tree
  std::string_view text;
};

// The "*.sql" files directly under `dir` of `files`, by version. Fails when `dir` holds no
// file, on a name without a version in front of its first underscore, and on a version two
// files share.
Result<std::vector<Migration>> CollectMigrations(std::span<const MigrationFile> files,
                                                 std::string_view dir);

// The files of `found` that are to be applied to a database whose version table records
// `applied` (newest `db_max`), in order. Fails, naming them, when a file older than `db_max` was
// never applied: filling in history under a newer schema would be guesswork.
Result<std::vector<const Migration*>> PendingMigrations(const std::vector<Migration>& found,
                                                        const std::set<int64_t>& applied,
                                                        int64_t db_max);

// The progress line of one applied file ("OK   <name> (<elapsed>)", "EMPTY ..." for a file
// without statements), the same from every migrator.
std::string AppliedLine(std::string_view source, bool empty, std::chrono::nanoseconds elapsed);
std::string MigratedLine(int64_t version);  // after the last applied file
std::string UpToDateLine(int64_t version);  // when nothing was pending

// Where one set stands in a file, read without changing anything (no version table is created).
struct SetVersion {
  int64_t recorded = 0;      // the newest version the set's table records; 0 without a table
  int64_t newest_known = 0;  // the newest of the set's files
  bool pending() const { return newest_known > recorded; }
  // Migrated by a build that has files this one lacks: migrating it would be guesswork.
  bool newer() const { return recorded > newest_known; }
};
// kNewerSchema (db/database.h), naming the table and both versions, when either set was migrated
// by a newer build.
Status RefuseNewer(const SetVersion& builtin, const SetVersion& own);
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
