# Compiler settings shared by every target of ours, and the two helpers that declare them.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

option(PELORN_WERROR "Treat warnings as errors" OFF)
set(PELORN_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")

add_library(pelorn_warnings INTERFACE)
target_compile_options(pelorn_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(PELORN_WERROR)
  target_compile_options(pelorn_warnings INTERFACE -Werror)
endif()

if(PELORN_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug info of the Beast sessions alone
  # takes minutes to assemble under instrumentation.
  add_compile_options(-fsanitize=${PELORN_SANITIZE} -fno-omit-frame-pointer -g1 -O1)
  add_link_options(-fsanitize=${PELORN_SANITIZE})
endif()

# pelorn_library(name SOURCES a.cpp ... DEPS targets...) declares pelorn::name over src/.
function(pelorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pelorn_${name} STATIC ${ARG_SOURCES})
  add_library(pelorn::${name} ALIAS pelorn_${name})
  target_include_directories(pelorn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(pelorn_${name} PUBLIC ${ARG_DEPS} PRIVATE pelorn_warnings)
endfunction()

# pelorn_test(name LABEL unit|integration SOURCES ... DEPS ...) adds one GoogleTest executable.
function(pelorn_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelorn_testsupport GTest::gtest GTest::gmock GTest::gtest_main pelorn_warnings)
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "BIND_IP=127.0.0.1;PELORN_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELORN_BINARY_DIR=${PROJECT_BINARY_DIR}"
                       DISCOVERY_TIMEOUT 60)
endfunction()
