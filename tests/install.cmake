# Installs the build into a temporary prefix and builds a consumer against
# it, once through find_package and once through pkg-config.
set(ZR_INSTALL_TEST_FLAGS "")
if(ZR_SANITIZE STREQUAL "address")
  set(ZR_INSTALL_TEST_FLAGS "-fsanitize=address,undefined")
elseif(ZR_SANITIZE STREQUAL "thread")
  set(ZR_INSTALL_TEST_FLAGS "-fsanitize=thread")
endif()
set(ZR_INSTALL_TEST_TOOL "")
if(TARGET zrparproc)
  set(ZR_INSTALL_TEST_TOOL tool)
endif()

foreach(mode cmake pkg-config)
  add_test(NAME install_${mode}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/run.sh ${mode} ${PROJECT_BINARY_DIR}
            ${CMAKE_INSTALL_LIBDIR} ${CMAKE_CXX_COMPILER} "${ZR_INSTALL_TEST_TOOL}" "${ZR_INSTALL_TEST_FLAGS}"
            ${CMAKE_INSTALL_LIBEXECDIR})
  # Installs from one build write the unit into that build first: one at a time.
  set_tests_properties(install_${mode} PROPERTIES TIMEOUT 300 LABELS install RESOURCE_LOCK zr_install)
endforeach()

# The daemon's systemd unit in an installed tree.
if(TARGET zrparprocd)
  add_test(NAME install_systemd_unit
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/systemd_unit.sh ${PROJECT_BINARY_DIR}
            ${ZR_SYSTEMD_UNIT_DIR} ${ZR_SYSUSERS_DIR} ${ZR_TMPFILES_DIR} ${CMAKE_INSTALL_BINDIR})
  set_tests_properties(install_systemd_unit PROPERTIES TIMEOUT 120 LABELS install SKIP_RETURN_CODE 77
    RESOURCE_LOCK zr_install)
endif()
