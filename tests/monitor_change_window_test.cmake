# The metrics' window is the monitor's own code, tested without a database.
target_sources(monitor_change_window_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/zrparproc-monitor/ChangeWindow.cpp)
target_include_directories(monitor_change_window_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/zrparproc-monitor)
