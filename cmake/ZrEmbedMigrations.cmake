# Writes OUTPUT, a C++ source with the task store's migrations: every
# NNNN_name.sql of DIR in the order of its number, as raw string literals.
#   cmake -DDIR=... -DOUTPUT=... -P ZrEmbedMigrations.cmake
file(GLOB files RELATIVE ${DIR} ${DIR}/[0-9][0-9][0-9][0-9]_*.sql)
list(SORT files)
set(body "")
set(expected 1)
foreach(file ${files})
  string(SUBSTRING ${file} 0 4 digits)
  math(EXPR number "${digits}")
  if(NOT number EQUAL expected)
    message(FATAL_ERROR "migration ${file}: number ${number} where ${expected} was due")
  endif()
  math(EXPR expected "${expected} + 1")
  file(READ ${DIR}/${file} sql)
  if(sql MATCHES "\\)zrsql\"")
    message(FATAL_ERROR "migration ${file} holds the literal's end mark")
  endif()
  string(APPEND body "    {${number}, \"${file}\", R\"zrsql(${sql})zrsql\"},\n")
endforeach()
if(files STREQUAL "")
  message(FATAL_ERROR "no migrations in ${DIR}")
endif()
set(content "// Generated from ${DIR} by cmake/ZrEmbedMigrations.cmake; do not edit.
#include \"taskdb/ZrTaskStoreMigrations.h\"

const TZrMigration kZrMigrations[] = {
${body}};
const std::size_t kZrMigrationCount = sizeof kZrMigrations / sizeof kZrMigrations[0];
")
# Rewritten only when it changes, so that an unchanged set compiles nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
