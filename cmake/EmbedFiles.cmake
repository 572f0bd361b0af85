# Shared by the scripts that compile files into the program (src/db/embed_migrations.cmake,
# src/dist/embed_assets.cmake): each turns a set of files into a generated C++ table.

# Sets `out_bytes` to the bytes of `file` as a C array initializer ("0x2d,0x2d,...,") and
# `out_size` to their count. Hex keeps every byte as written: no quoting, escaping or list
# splitting on semicolons.
function(embed_file_bytes file out_bytes out_size)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_size} "${size}" PARENT_SCOPE)
endfunction()

# Writes `content` to `out` only when it differs, so that dependants are not rebuilt for nothing.
function(write_if_changed out content)
  if(EXISTS "${out}")
    file(READ "${out}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${out}" "${content}")
endfunction()
