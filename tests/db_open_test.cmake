# The database tests share one throwaway PostgreSQL cluster per CTest run:
# started before the first of them and stopped after the last, also when
# tests fail.
set(ZR_PG_STATE ${CMAKE_CURRENT_BINARY_DIR}/db_open_test.pg)
set(ZR_PG_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/support/pg_fixture.sh)

add_test(NAME db_server_start COMMAND bash ${ZR_PG_FIXTURE} start ${ZR_PG_STATE})
set_tests_properties(db_server_start PROPERTIES FIXTURES_SETUP zr_pg_server TIMEOUT 120 LABELS db)
add_test(NAME db_server_stop COMMAND bash ${ZR_PG_FIXTURE} stop ${ZR_PG_STATE})
set_tests_properties(db_server_stop PROPERTIES FIXTURES_CLEANUP zr_pg_server TIMEOUT 300 LABELS db)

target_compile_definitions(db_open_test PRIVATE
  ZR_PG_STATE_FILE="${ZR_PG_STATE}"
  ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg"
  ZR_DEFAULT_DB_PASSWORD="${ZR_DEFAULT_DB_PASSWORD}")

# The program's tests are known only once gtest_discover_tests has listed
# them, at CTest time; this file is read after that list and ties every one
# of them to the cluster.
set(ZR_PG_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/db_open_test_fixture.cmake)
file(WRITE ${ZR_PG_REQUIRE} [=[
if(DEFINED db_open_test_TESTS)
  set_tests_properties(${db_open_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_PG_REQUIRE})
