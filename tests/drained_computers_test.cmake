# Computer faults: zrparprocd as real processes (under prlimit, or in a mount
# namespace of its own) against the cluster of tests/db_open_test.cmake, the
# helper worker of tests/zrparprocd.cmake, and zrparproc for the computers.
if(TARGET zrparprocd AND TARGET zrparproc)
  add_dependencies(drained_computers_test zrparprocd zrparproc zr_test_worker)
  target_compile_definitions(drained_computers_test PRIVATE
    ZR_ZRPARPROCD_EXE="$<TARGET_FILE:zrparprocd>"
    ZR_ZRPARPROC_EXE="$<TARGET_FILE:zrparproc>"
    ZR_TEST_WORKER_EXE="$<TARGET_FILE:zr_test_worker>"
    ZR_PG_STATE_FILE="${ZR_PG_STATE}"
    ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg")

  set(ZR_DRAINED_COMPUTERS_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/drained_computers_test_fixture.cmake)
  file(WRITE ${ZR_DRAINED_COMPUTERS_REQUIRE} [=[
if(DEFINED drained_computers_test_TESTS)
  set_tests_properties(${drained_computers_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_DRAINED_COMPUTERS_REQUIRE})
else()
  target_compile_definitions(drained_computers_test PRIVATE ZR_ZRPARPROCD_EXE="" ZR_ZRPARPROC_EXE=""
    ZR_TEST_WORKER_EXE="" ZR_PG_STATE_FILE="" ZR_PG_SCRIPT="")
endif()
