# Install rules: the libraries, the headers a consumer compiles against, the
# module's resource texts, the programs, the example worker, a CMake package
# and a pkg-config file.
#
#   find_package(ZrParProcS 1.0 REQUIRED)
#   target_link_libraries(app PRIVATE ZrParProcS::ZrParProcS)
#
# or `pkg-config --cflags --libs ZrParProcS`.

include(CMakePackageConfigHelpers)

set(ZR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZrParProcS)
set(ZR_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The libraries find each other in the directory they lie in, and the tool
# finds them from its bin directory, wherever the prefix is moved to.
file(RELATIVE_PATH ZR_BIN_TO_LIB /zr_prefix/${CMAKE_INSTALL_BINDIR} /zr_prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(ZrParProcS ZrConfig ZrCoreUtils PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ZrParProcS ZrConfig ZrCoreUtils
  EXPORT ZrParProcSTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The public headers include the host headers by their bare names, so both
# directories go on the consumer's include path (the targets' install
# interfaces say the same).
file(GLOB ZR_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/*.h)
file(GLOB ZR_HOST_HEADERS ${PROJECT_SOURCE_DIR}/src/host/*.h)
install(FILES ${ZR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ZrParProcS)
install(FILES ${ZR_HOST_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ZrParProcS/host)

# Where the resource lookup looks: "zeralith/" beside libZrCoreUtils.so.
install(FILES ${PROJECT_SOURCE_DIR}/resources/ZrParProcS.res
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/${ZR_RESOURCE_SUBDIR})

foreach(program zrparproc zrparprocd)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${ZR_BIN_TO_LIB}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The worker supervisor, beside the daemon that starts it; it links no
# library of ours.
if(TARGET zrparproc-supervisor)
  install(TARGETS zrparproc-supervisor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The example worker, so that a first task can run on an installed suite:
# a program the daemons start, not one for people, so it lies in libexec.
if(TARGET zr_reporting_worker)
  set(ZR_INSTALL_WORKERDIR ${CMAKE_INSTALL_LIBEXECDIR}/zeralith)
  file(RELATIVE_PATH ZR_WORKER_TO_LIB /zr_prefix/${ZR_INSTALL_WORKERDIR} /zr_prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(zr_reporting_worker PROPERTIES INSTALL_RPATH "$ORIGIN/${ZR_WORKER_TO_LIB}")
  install(TARGETS zr_reporting_worker RUNTIME DESTINATION ${ZR_INSTALL_WORKERDIR})
endif()

# The CMake package: ZrParProcS::ZrParProcS, with the host libraries under
# the same namespace.
install(EXPORT ZrParProcSTargets
  NAMESPACE ZrParProcS::
  FILE ZrParProcSTargets.cmake
  DESTINATION ${ZR_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZrParProcSConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZrParProcSConfig.cmake
  INSTALL_DESTINATION ${ZR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZrParProcSConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ZrParProcSConfig.cmake
  ${PROJECT_BINARY_DIR}/ZrParProcSConfigVersion.cmake
  DESTINATION ${ZR_INSTALL_CMAKEDIR})

# The pkg-config file names its prefix relative to itself, so that
# `cmake --install --prefix` anywhere gives a file that is right there.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  message(FATAL_ERROR "ZrParProcS: CMAKE_INSTALL_LIBDIR must be relative to the prefix")
endif()
file(RELATIVE_PATH ZR_PC_TO_PREFIX /zr_prefix/${ZR_INSTALL_PKGCONFIGDIR} /zr_prefix)
string(REGEX REPLACE "/$" "" ZR_PC_TO_PREFIX "${ZR_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZrParProcS.pc.in ${PROJECT_BINARY_DIR}/ZrParProcS.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ZrParProcS.pc DESTINATION ${ZR_INSTALL_PKGCONFIGDIR})

# The daemon's systemd unit, and the user it runs as. The unit names the
# daemon by its installed path, taken at install time, so that
# `cmake --install --prefix` anywhere gives a unit that is right there.
# Their directories (ZR_SYSTEMD_UNIT_DIR, ZR_SYSUSERS_DIR) are set in the top
# CMakeLists.txt, where the tests see them too. Relative only: an install into
# a test prefix must never reach the system's own unit directories.
if(IS_ABSOLUTE ${ZR_SYSTEMD_UNIT_DIR} OR IS_ABSOLUTE ${ZR_SYSUSERS_DIR} OR IS_ABSOLUTE ${ZR_TMPFILES_DIR})
  message(FATAL_ERROR
    "ZrParProcS: ZR_SYSTEMD_UNIT_DIR, ZR_SYSUSERS_DIR and ZR_TMPFILES_DIR must be relative to the prefix")
endif()
if(TARGET zrparprocd)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR})
    set(ZR_DAEMON_EXE_AT_INSTALL ${CMAKE_INSTALL_BINDIR}/zrparprocd)
  else()
    set(ZR_DAEMON_EXE_AT_INSTALL "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zrparprocd")
  endif()
  set(ZR_UNIT_BUILT ${PROJECT_BINARY_DIR}/packaging/zrparprocd.service)
  install(CODE "
    set(ZR_DAEMON_EXE \"${ZR_DAEMON_EXE_AT_INSTALL}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/zrparprocd.service.in\" \"${ZR_UNIT_BUILT}\" @ONLY)
  ")
  install(FILES ${ZR_UNIT_BUILT} DESTINATION ${ZR_SYSTEMD_UNIT_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/zrparprocd.sysusers
    DESTINATION ${ZR_SYSUSERS_DIR} RENAME zrparprocd.conf)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/zrparprocd.tmpfiles
    DESTINATION ${ZR_TMPFILES_DIR} RENAME zrparprocd.conf)
endif()
