# The test programs that share handles and records between threads carry the
# label "threads": the ThreadSanitizer pass of scripts/test runs those. The
# monitor's server tests get theirs in zrparproc_monitor_test.cmake.
set(ZR_THREAD_TEST_PROGRAMS coreutils_test task_record_test work_task_test)

# Their tests are known only once gtest_discover_tests has listed them, at
# CTest time; this file is read after those lists.
set(ZR_THREAD_LABELS ${CMAKE_CURRENT_BINARY_DIR}/thread_tests_labels.cmake)
file(WRITE ${ZR_THREAD_LABELS} "")
foreach(program ${ZR_THREAD_TEST_PROGRAMS})
  file(APPEND ${ZR_THREAD_LABELS}
    "if(DEFINED ${program}_TESTS)\n  set_tests_properties(\${${program}_TESTS} PROPERTIES LABELS threads)\nendif()\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZR_THREAD_LABELS})
