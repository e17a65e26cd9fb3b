# The monitor's tests run zrparproc-monitor (and zrparprocd) as processes
# against the cluster of tests/db_open_test.cmake; the page's test drives
# Debian's chromium through python3-selenium (tests/monitor_page_test.py,
# tests/monitor_detail_pages_test.py).
if(TARGET zrparproc-monitor AND TARGET zrparprocd)
  add_dependencies(zrparproc_monitor_test zrparproc-monitor zrparprocd zr_test_worker)
  target_compile_definitions(zrparproc_monitor_test PRIVATE
    ZR_MONITOR_EXE="$<TARGET_FILE:zrparproc-monitor>"
    ZR_ZRPARPROCD_EXE="$<TARGET_FILE:zrparprocd>"
    ZR_TEST_WORKER_EXE="$<TARGET_FILE:zr_test_worker>")
else()
  target_compile_definitions(zrparproc_monitor_test PRIVATE ZR_MONITOR_EXE="" ZR_ZRPARPROCD_EXE=""
    ZR_TEST_WORKER_EXE="")
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZR_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3.2 CONFIG REQUIRED)
# Raw TLS connections of the slow-client test.
find_package(OpenSSL REQUIRED)
target_link_libraries(zrparproc_monitor_test PRIVATE PkgConfig::ZR_TEST_HTTPLIB nlohmann_json::nlohmann_json
                      OpenSSL::SSL)
target_compile_definitions(zrparproc_monitor_test PRIVATE
  ZR_PG_STATE_FILE="${CMAKE_CURRENT_BINARY_DIR}/db_open_test.pg"
  ZR_PG_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/pg"
  ZR_PAGE_TEST_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/monitor_page_test.py"
  ZR_PAGE_SCREENSHOT="${CMAKE_CURRENT_BINARY_DIR}/monitor_page.png"
  ZR_DETAIL_PAGES_TEST_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/monitor_detail_pages_test.py"
  ZR_TASK_PAGE_SCREENSHOT="${CMAKE_CURRENT_BINARY_DIR}/task_page.png"
  ZR_COMPUTER_PAGE_SCREENSHOT="${CMAKE_CURRENT_BINARY_DIR}/computer_page.png")

set(ZR_MONITOR_PG_REQUIRE ${CMAKE_CURRENT_BINARY_DIR}/zrparproc_monitor_test_fixture.cmake)
file(WRITE ${ZR_MONITOR_PG_REQUIRE} [=[
if(DEFINED zrparproc_monitor_test_TESTS)
  set_tests_properties(${zrparproc_monitor_test_TESTS} PROPERTIES FIXTURES_REQUIRED zr_pg_server)
  # The monitor's threads are tested by its server tests; the page's test
  # drives a browser and stays out of the ThreadSanitizer pass. (Labels set
  # here add up, so each test gets its own once.)
  foreach(name ${zrparproc_monitor_test_TESTS})
    if("${name}" MATCHES "PageShows")
      set_tests_properties("${name}" PROPERTIES LABELS db)
    else()
      set_tests_properties("${name}" PROPERTIES LABELS "db;threads")
    endif()
  endforeach()
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_MONITOR_PG_REQUIRE})
