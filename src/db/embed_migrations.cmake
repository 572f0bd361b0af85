# Turns the migration files into a C++ table of {path, text} so that the program carries its
# own schema history. Run as: cmake -DSRC_DIR=<dir with *.sql> -DOUT=<file.cpp> -P this file.
file(GLOB sql_files RELATIVE "${SRC_DIR}" "${SRC_DIR}/*.sql")
list(SORT sql_files)

set(body "")
set(entries "")
set(index 0)
foreach(name IN LISTS sql_files)
  # Hex keeps every byte as written: no quoting, escaping or list splitting on semicolons.
  file(READ "${SRC_DIR}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(APPEND body "const char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"migrations/${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from src/db/migrations/*.sql by embed_migrations.cmake; do not edit.
#include \"db/migration_files.h\"

namespace pelorn::db {
namespace {
${body}
const MigrationFile kFiles[] = {
${entries}};
}  // namespace

std::span<const MigrationFile> BuiltinMigrations() { return kFiles; }

}  // namespace pelorn::db
")

# Rewrite only on change so that dependants are not rebuilt for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
