# Against the cluster of tests/db_open_test.cmake, as tests/store_rights_test.cmake.
target_compile_definitions(store_retries_test PRIVATE
  ZR_PG_STATE_FILE="${ZR_PG_STATE}"
  ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg"
  ZR_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/src/taskdb/migrations")

set(ZR_STORE_RETRIES_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/store_retries_test_fixture.cmake)
file(WRITE ${ZR_STORE_RETRIES_REQUIRE} [=[
if(DEFINED store_retries_test_TESTS)
  set_tests_properties(${store_retries_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_STORE_RETRIES_REQUIRE})
