# The witness through which scripts/chaos sees each run end (python3's unittest).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME chaos_witness_test COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/chaos_witness_test.py)
  set_tests_properties(chaos_witness_test PROPERTIES TIMEOUT 60)
endif()
