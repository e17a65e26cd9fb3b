# The tool's tests run zrparproc itself as a process; its database tests use
# the PostgreSQL cluster of the db_server_start fixture (db_open_test.cmake).
if(TARGET zrparproc)
  add_dependencies(zrparproc_test zrparproc)
  target_compile_definitions(zrparproc_test PRIVATE ZR_ZRPARPROC_EXE="$<TARGET_FILE:zrparproc>")
else()
  target_compile_definitions(zrparproc_test PRIVATE ZR_ZRPARPROC_EXE="")
endif()
# nlohmann-json reads the tool's JSON with 64-bit integers exact (Qt's rounds
# them to doubles).
find_package(nlohmann_json 3.2 CONFIG REQUIRED)
target_link_libraries(zrparproc_test PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(zrparproc_test PRIVATE
  ZR_PROJECT_VERSION="${PROJECT_VERSION}"
  ZR_PG_STATE_FILE="${CMAKE_CURRENT_BINARY_DIR}/db_open_test.pg"
  ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg"
  ZR_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/src/taskdb/migrations"
  ZR_README="${PROJECT_SOURCE_DIR}/README.md"
  ZR_DEFAULT_DB_PASSWORD="${ZR_DEFAULT_DB_PASSWORD}")

# Only the database tests need the cluster; the list of tests is known at
# CTest time, after gtest_discover_tests has run.
set(ZR_TOOL_PG_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/zrparproc_test_fixture.cmake)
file(WRITE ${ZR_TOOL_PG_REQUIRE} [=[
if(DEFINED zrparproc_test_TESTS)
  set(zr_tool_db_tests)
  foreach(test ${zrparproc_test_TESTS})
    if(test MATCHES "^ZrParProcTool(Db|Store)Test\\.")
      list(APPEND zr_tool_db_tests ${test})
    endif()
  endforeach()
  if(zr_tool_db_tests)
    set_tests_properties(${zr_tool_db_tests} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
  endif()
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_TOOL_PG_REQUIRE})
