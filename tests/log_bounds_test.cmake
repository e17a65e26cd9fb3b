# What zrparprocd logs and keeps: zrparprocd as real processes against the
# cluster of tests/db_open_test.cmake, the helper worker of
# tests/zrparprocd.cmake, and zrparproc for the status and rm.
if(TARGET zrparprocd AND TARGET zrparproc)
  add_dependencies(log_bounds_test zrparprocd zrparproc zr_test_worker)
  target_compile_definitions(log_bounds_test PRIVATE
    ZR_ZRPARPROCD_EXE="$<TARGET_FILE:zrparprocd>"
    ZR_ZRPARPROC_EXE="$<TARGET_FILE:zrparproc>"
    ZR_TEST_WORKER_EXE="$<TARGET_FILE:zr_test_worker>"
    ZR_PG_STATE_FILE="${ZR_PG_STATE}"
    ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg")

  set(ZR_LOG_BOUNDS_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/log_bounds_test_fixture.cmake)
  file(WRITE ${ZR_LOG_BOUNDS_REQUIRE} [=[
if(DEFINED log_bounds_test_TESTS)
  set_tests_properties(${log_bounds_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_LOG_BOUNDS_REQUIRE})
else()
  target_compile_definitions(log_bounds_test PRIVATE ZR_ZRPARPROCD_EXE="" ZR_ZRPARPROC_EXE=""
    ZR_TEST_WORKER_EXE="" ZR_PG_STATE_FILE="" ZR_PG_SCRIPT="")
endif()
