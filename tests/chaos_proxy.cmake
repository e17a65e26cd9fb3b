# The TCP proxy through which scripts/chaos cuts daemons off (python3's unittest).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME chaos_proxy_test COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/chaos_proxy_test.py)
  set_tests_properties(chaos_proxy_test PROPERTIES TIMEOUT 60)
endif()
