# The processing system end to end: zrparprocd as real processes against the
# cluster of tests/db_open_test.cmake, tasks posted through the library, the
# helper worker of tests/zrparprocd.cmake (defined there, with the daemon)
# recording what it saw.
if(TARGET zrparprocd)
  add_dependencies(processing_system_test zrparprocd zr_test_worker)
  # The bound on the passes that notifications wake (WakeLimit.h).
  target_include_directories(processing_system_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/zrparprocd)
  target_compile_definitions(processing_system_test PRIVATE
    ZR_ZRPARPROCD_EXE="$<TARGET_FILE:zrparprocd>"
    ZR_TEST_WORKER_EXE="$<TARGET_FILE:zr_test_worker>"
    ZR_PG_STATE_FILE="${ZR_PG_STATE}"
    ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg")

  set(ZR_PROCESSING_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/processing_system_test_fixture.cmake)
  file(WRITE ${ZR_PROCESSING_REQUIRE} [=[
if(DEFINED processing_system_test_TESTS)
  set_tests_properties(${processing_system_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_PROCESSING_REQUIRE})
else()
  target_compile_definitions(processing_system_test PRIVATE ZR_ZRPARPROCD_EXE="" ZR_TEST_WORKER_EXE=""
    ZR_PG_STATE_FILE="" ZR_PG_SCRIPT="")
endif()
