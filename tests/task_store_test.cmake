# The task store tests run against the cluster of tests/db_open_test.cmake;
# each test makes a database of its own in it.
target_compile_definitions(task_store_test PRIVATE
  ZR_PG_STATE_FILE="${ZR_PG_STATE}"
  ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg"
  ZR_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/src/taskdb/migrations")

set(ZR_TASK_STORE_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/task_store_test_fixture.cmake)
file(WRITE ${ZR_TASK_STORE_REQUIRE} [=[
if(DEFINED task_store_test_TESTS)
  set_tests_properties(${task_store_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_TASK_STORE_REQUIRE})
