# The checks of scripts/chaos on made-up histories (python3's unittest).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME chaos_checks_test COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/chaos_checks_test.py)
  set_tests_properties(chaos_checks_test PROPERTIES TIMEOUT 60)
endif()
