# The fuzz targets' checks, compiled into the replay test as into the fuzz
# programs.
file(GLOB ZR_FUZZ_CHECK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/checks/*.cpp)
target_sources(fuzz_replay_test PRIVATE ${ZR_FUZZ_CHECK_SOURCES})
target_include_directories(fuzz_replay_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
