// The migration set compiled into the program: a read-only file tree whose only directory is
// "migrations", holding the schema history as goose-annotated SQL files.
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

}  // namespace pelorn::db
