# The rights tests run against the cluster of tests/db_open_test.cmake; each
# test makes a database and logins of its own in it.
target_compile_definitions(store_rights_test PRIVATE
  ZR_PG_STATE_FILE="${ZR_PG_STATE}"
  ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg"
  ZR_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/src/taskdb/migrations")

set(ZR_STORE_RIGHTS_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/store_rights_test_fixture.cmake)
file(WRITE ${ZR_STORE_RIGHTS_REQUIRE} [=[
if(DEFINED store_rights_test_TESTS)
  set_tests_properties(${store_rights_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_STORE_RIGHTS_REQUIRE})
