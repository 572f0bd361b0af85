// The migration sets compiled into the program: read-only file trees of goose-annotated SQL
// files, the schema history under "migrations" and the service's own additions beside it.
#pragma once

#include <span>
#include <string_view>

namespace pelorn::db {

struct MigrationFile {
  std::string_view path;  // "migrations/20240912012927_init.sql"
  std::string_view text;
};

// Sorted by path; the texts live for the whole process.
std::span<const MigrationFile> BuiltinMigrations();

// The service's own additions to the schema (indexes, "Deliveries"), under "migrations_pelorn"
// and recorded in a version table of their own, so that the goose set and its table stay as
// goose knows them. Sorted by path; the texts live for the whole process.
std::span<const MigrationFile> PelornMigrations();

// The same two sets in PostgreSQL's dialect, file for file under the same names (so the same
// versions), for the PostgreSQL migrator (db/pg/migrate.h); compiled into pelorn::pg. Sorted
// by path; the texts live for the whole process.
std::span<const MigrationFile> PgBuiltinMigrations();
std::span<const MigrationFile> PgPelornMigrations();

}  // namespace pelorn::db
