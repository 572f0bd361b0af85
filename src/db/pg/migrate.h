// The schema migrator for a PostgreSQL database: the PostgreSQL forms of the two migration sets
// (PgBuiltinMigrations, PgPelornMigrations), applied and recorded as the SQLite migrator does
// (db/migrate.h): the same files by name and version, the same version tables, the same
// progress lines, the same errors for a missing or unreadable file.
//
// Several instances of the service may share one database and start together: a migration
// runs under a session advisory lock (kMigrationLockKey) held from before the version table is
// read until after the last file is recorded, so one instance applies each file and the others
// wait, then find nothing to do. A crashed instance's lock ends with its connection.
//
// Thread rule: that of the Conn handed in (one user at a time).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "db/migrate.h"
#include "db/migration_files.h"
#include "db/pg/conn.h"
#include "log/logger.h"

namespace pelorn::db::pg {

// Every migrating instance of any build takes this key; never change it ("pelorn" in ASCII).
inline constexpr int64_t kMigrationLockKey = 0x70656c6f726e;

// Brings the database up to the newest of the "*.sql" files directly under `dir` of `files`,
// each pending file in a transaction of its own, recorded in `table`. Waits for the lock
// first, however long another instance migrates.
Status MigrateUp(Conn& conn, std::span<const MigrationFile> files, std::string_view dir,
                 log::PlainLogger& out, std::string_view table = kVersionTable);

// Both sets in order, the first into kVersionTable and the service's own into
// kPelornVersionTable, under one hold of the lock.
Status Migrate(Conn& conn, log::PlainLogger& out);

}  // namespace pelorn::db::pg
