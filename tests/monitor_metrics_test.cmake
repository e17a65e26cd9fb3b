# The metrics' tests run zrparproc-monitor as a process against the cluster
# of tests/db_open_test.cmake and read its answer with the Python client's
# parser (Debian's python3-prometheus-client).
if(TARGET zrparproc-monitor)
  add_dependencies(monitor_metrics_test zrparproc-monitor zr_test_worker)
  target_compile_definitions(monitor_metrics_test PRIVATE ZR_MONITOR_EXE="$<TARGET_FILE:zrparproc-monitor>")
else()
  target_compile_definitions(monitor_metrics_test PRIVATE ZR_MONITOR_EXE="")
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZR_METRICS_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3.2 CONFIG REQUIRED)
target_link_libraries(monitor_metrics_test PRIVATE PkgConfig::ZR_METRICS_TEST_HTTPLIB nlohmann_json::nlohmann_json)
target_compile_definitions(monitor_metrics_test PRIVATE
  ZR_ZRPARPROCD_EXE=""
  ZR_TEST_WORKER_EXE="$<TARGET_FILE:zr_test_worker>"
  ZR_PG_STATE_FILE="${CMAKE_CURRENT_BINARY_DIR}/db_open_test.pg"
  ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg"
  ZR_METRICS_PARSER="${CMAKE_CURRENT_SOURCE_DIR}/prometheus_samples.py")

set(ZR_METRICS_PG_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/monitor_metrics_test_fixture.cmake)
file(WRITE ${ZR_METRICS_PG_REQUIRE} [=[
if(DEFINED monitor_metrics_test_TESTS)
  set_tests_properties(${monitor_metrics_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server LABELS "db;threads")
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_METRICS_PG_REQUIRE})
