# zrparprocd with zrparproc-supervisor: the processing fixture of
# tests/processing_system_test.cmake, the daemon started through the launcher
# of tests/zrparproc_supervisor_test.cmake.
if(TARGET zrparprocd AND TARGET zrparproc-supervisor)
  add_dependencies(supervised_daemon_test zrparprocd zrparproc zr_test_worker zrparproc-supervisor zr_supervisor_test_worker)
  target_compile_definitions(supervised_daemon_test PRIVATE
    ZR_ZRPARPROCD_EXE="$<TARGET_FILE:zrparprocd>"
    ZR_TEST_WORKER_EXE="$<TARGET_FILE:zr_test_worker>"
    ZR_SUPERVISOR_EXE="$<TARGET_FILE:zrparproc-supervisor>"
    ZR_SUPERVISOR_LAUNCHER="$<TARGET_FILE:zr_supervisor_test_worker>"
    ZR_ZRPARPROC_EXE="$<TARGET_FILE:zrparproc>"
    ZR_PG_STATE_FILE="${ZR_PG_STATE}"
    ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg")
  set(ZR_SUPERVISED_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/supervised_daemon_test_fixture.cmake)
  file(WRITE ${ZR_SUPERVISED_REQUIRE} [=[
if(DEFINED supervised_daemon_test_TESTS)
  set_tests_properties(${supervised_daemon_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS db)
endif()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_SUPERVISED_REQUIRE})
else()
  target_compile_definitions(supervised_daemon_test PRIVATE ZR_ZRPARPROCD_EXE="" ZR_TEST_WORKER_EXE=""
    ZR_SUPERVISOR_EXE="" ZR_SUPERVISOR_LAUNCHER="" ZR_ZRPARPROC_EXE="" ZR_PG_STATE_FILE="" ZR_PG_SCRIPT="")
endif()
