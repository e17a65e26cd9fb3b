# The tests compare against the build's default database password.
target_compile_definitions(config_files_test PRIVATE ZR_DEFAULT_DB_PASSWORD="${ZR_DEFAULT_DB_PASSWORD}")
