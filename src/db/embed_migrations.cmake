# Turns the migration files into a C++ table of {path, text} so that the program carries its
# own schema history. Run as: cmake -DSRC_DIR=<dir with *.sql> -DOUT=<file.cpp>
# -DTREE_DIR=<directory name in the tree> -DFUNCTION=<accessor> -P this file.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/EmbedFiles.cmake")

file(GLOB sql_files RELATIVE "${SRC_DIR}" "${SRC_DIR}/*.sql")
list(SORT sql_files)

set(body "")
set(entries "")
set(index 0)
foreach(name IN LISTS sql_files)
  embed_file_bytes("${SRC_DIR}/${name}" bytes size)
  string(APPEND body "const char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${TREE_DIR}/${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
file(RELATIVE_PATH shown_dir "${root}" "${SRC_DIR}")
set(content "// Generated from ${shown_dir}/*.sql by embed_migrations.cmake; do not edit.
#include \"db/migration_files.h\"

namespace pelorn::db {
namespace {
${body}
const MigrationFile kFiles[] = {
${entries}};
}  // namespace

std::span<const MigrationFile> ${FUNCTION}() { return kFiles; }

}  // namespace pelorn::db
")

write_if_changed("${OUT}" "${content}")
