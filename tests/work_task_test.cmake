# The work task test runs the example worker as a separate process.
add_dependencies(work_task_test zr_task_worker)
target_compile_definitions(work_task_test PRIVATE ZR_TASK_WORKER_EXE="$<TARGET_FILE:zr_task_worker>")
