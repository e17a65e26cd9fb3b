# The daemon's worker handling, tested with a real worker process (the
# helper worker reports through the library's reporting work task), the
# bound on the passes that notifications wake, and the bounds on what the
# daemon logs and keeps (with the escape of outside text it shares).
if(TARGET zrparprocd_core)
  add_executable(zr_test_worker helpers/zr_test_worker.cpp)
  target_link_libraries(zr_test_worker PRIVATE ZrParProcS)

  zr_add_test_program(worker_process_test zrparprocd/worker_process_test.cpp zrparprocd/wake_limit_test.cpp
    zrparprocd/message_rate_test.cpp zrparprocd/output_log_store_test.cpp zrparprocd/rotating_log_file_test.cpp
    zrparprocd/self_probe_test.cpp zrparprocd/task_file_text_test.cpp zrparprocd/text_escape_test.cpp)
  # The core uses the library it is linked with: here the internal one,
  # named again after the core so that the static link finds it.
  target_link_libraries(worker_process_test PRIVATE zrparprocd_core ZrParProcS_internal)
  add_dependencies(worker_process_test zr_test_worker)
  target_compile_definitions(worker_process_test PRIVATE ZR_TEST_WORKER_EXE="$<TARGET_FILE:zr_test_worker>")
endif()
