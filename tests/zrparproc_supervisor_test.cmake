# zrparproc-supervisor driven as a process over its socket, with a hostile
# helper worker that the tests copy into a root-owned program directory.
if(TARGET zrparproc-supervisor)
  add_executable(zr_supervisor_test_worker helpers/zr_supervisor_test_worker.cpp)
  add_dependencies(zrparproc_supervisor_test zr_supervisor_test_worker zrparproc-supervisor)
  target_link_libraries(zrparproc_supervisor_test PRIVATE zrsupervisor_client)
  target_compile_definitions(zrparproc_supervisor_test PRIVATE
    ZR_SUPERVISOR_EXE="$<TARGET_FILE:zrparproc-supervisor>"
    ZR_SUPERVISOR_TEST_WORKER_EXE="$<TARGET_FILE:zr_supervisor_test_worker>")
endif()
