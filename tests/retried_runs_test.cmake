# Retries: zrparprocd as real processes against the cluster of
# tests/db_open_test.cmake, with the helper worker of tests/zrparprocd.cmake
# and zrparproc, which the processing fixture uses for the configuration.
if(TARGET zrparprocd AND TARGET zrparproc)
  add_dependencies(retried_runs_test zrparprocd zrparproc zr_test_worker)
  target_compile_definitions(retried_runs_test PRIVATE
    ZR_ZRPARPROCD_EXE="$<TARGET_FILE:zrparprocd>"
    ZR_ZRPARPROC_EXE="$<TARGET_FILE:zrparproc>"
    ZR_TEST_WORKER_EXE="$<TARGET_FILE:zr_test_worker>"
    ZR_PG_STATE_FILE="${ZR_PG_STATE}"
    ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg")

  set(ZR_RETRIED_RUNS_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/retried_runs_test_fixture.cmake)
  file(WRITE ${ZR_RETRIED_RUNS_REQUIRE} [=[
if(DEFINED retried_runs_test_TESTS)
  set_tests_properties(${retried_runs_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_RETRIED_RUNS_REQUIRE})
else()
  target_compile_definitions(retried_runs_test PRIVATE ZR_ZRPARPROCD_EXE="" ZR_ZRPARPROC_EXE=""
    ZR_TEST_WORKER_EXE="" ZR_PG_STATE_FILE="" ZR_PG_SCRIPT="")
endif()
