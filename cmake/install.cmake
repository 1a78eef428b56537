# Installation and the Debian package: the service, its systemd units, the
# example settings file and the guides. Included by the top-level
# CMakeLists.txt after the targets and the tests.
#
#   cmake --build build && (cd build && cpack -G DEB)   # rjlink_<version>_<arch>.deb

# The package ships every tool: without one, there are no install rules.
if(NOT RJLINK_WITH_RJCHECK OR NOT RJLINK_WITH_RJSTATUS)
  message(NOTICE "rjlink: no install rules and no package without rjcheck and rjstatus")
  return()
endif()

include(GNUInstallDirs)

set(RJLINK_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd units go, relative to the install prefix")

install(FILES ${CMAKE_SOURCE_DIR}/packaging/rjlink.service
              ${CMAKE_SOURCE_DIR}/packaging/rjlink@.service
              ${CMAKE_SOURCE_DIR}/packaging/rjstatus-metrics.service
              ${CMAKE_SOURCE_DIR}/packaging/rjstatus-metrics.timer
              ${CMAKE_SOURCE_DIR}/packaging/rjlink-triggers.path
              ${CMAKE_SOURCE_DIR}/packaging/rjlink-triggers.service
        DESTINATION ${RJLINK_SYSTEMD_UNIT_DIR})
# The script rjlink-triggers.service runs: the trigger files in / handed to
# every running instance (rjlink@<name> watches /run/rjlink/<name>).
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/hand-out-triggers DESTINATION lib/rjlink)
# rjlink reads terminal.cfg only from its working directory, so the example is
# documentation: the operator copies it into /var/lib/rjlink[/<name>].
install(FILES ${CMAKE_SOURCE_DIR}/packaging/terminal.cfg.example
              ${CMAKE_SOURCE_DIR}/docs/operator-guide.md
              ${CMAKE_SOURCE_DIR}/docs/protocol.md
              ${CMAKE_SOURCE_DIR}/docs/trace-format.md
              ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Drop-ins a site may copy to /etc/systemd/system/rjlink@<name>.service.d/.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/web-server-address.conf
              ${CMAKE_SOURCE_DIR}/packaging/no-trigger-files.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Prometheus alert rules over rjstatus's metrics: an example for the site's
# Prometheus server, which is seldom this machine (rjstatus(1), the guide's
# "Alerts").
install(FILES ${CMAKE_SOURCE_DIR}/packaging/rjlink-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Manual pages and the changelog go in compressed as Debian wants them: gzip
# at its best compression and without name or time stamp, so that the same
# source gives the same bytes.
set(RJLINK_GZIPPED rjlink.8 terminal.cfg.5 changelog rjstatus.1 rjcheck.1 rjsim.1)
set(rjlink_gz_sources ${CMAKE_SOURCE_DIR}/docs/rjlink.8 ${CMAKE_SOURCE_DIR}/docs/terminal.cfg.5
                      ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/docs/rjstatus.1
                      ${CMAKE_SOURCE_DIR}/docs/rjcheck.1 ${CMAKE_SOURCE_DIR}/docs/rjsim.1)
set(rjlink_gz_outputs)
foreach(name source IN ZIP_LISTS RJLINK_GZIPPED rjlink_gz_sources)
  set(output ${CMAKE_BINARY_DIR}/package-files/${name}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package-files
                     COMMAND gzip -9 -n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  list(APPEND rjlink_gz_outputs ${output})
endforeach()
add_custom_target(rjlink_package_files ALL DEPENDS ${rjlink_gz_outputs})
install(FILES ${CMAKE_BINARY_DIR}/package-files/rjlink.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/package-files/terminal.cfg.5.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
# rjcheck, the web developer's preflight checker, beside the service.
install(TARGETS rjcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/package-files/rjcheck.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# rjsim, the site's line trace (rjsim --trace, through strace) and its replay,
# which runs /usr/bin/rjlink under the modem shim from rjlink's private
# library directory (rjsim finds it from its own directory).
install(TARGETS rjsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS rjlink_modem_shim LIBRARY DESTINATION lib/rjlink)
install(FILES ${CMAKE_BINARY_DIR}/package-files/rjsim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/package-files/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/package-files/rjstatus.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME rjlink)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rjlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A site that builds its own package puts its own address here.
set(RJLINK_PACKAGE_MAINTAINER "rjlink maintainers <rjlink@example.org>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${RJLINK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay between an attendance terminal and its web application")
set(CPACK_PACKAGE_DESCRIPTION
    "rjlink runs beside one attendance terminal (a chip reader on a serial\n\
line) and relays between it and the attendance web application's script\n\
qzsync.php over HTTP: tables down to the terminal, events up to the\n\
server and their acknowledgment back. One systemd instance per terminal.")
# The units name /usr/bin/rjlink.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# dpkg-shlibdeps computes Depends from the binary (libc6, libcurl4, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# rjsim --trace runs strace; the service needs it not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS strace)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# Builds the package into a scratch directory and looks inside it.
if(RJLINK_BUILD_TESTS)
  add_test(NAME package_deb
           COMMAND ${CMAKE_SOURCE_DIR}/packaging/check-package ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  # The units keep what rjlink needs and start only with terminal.cfg.
  find_package(Python3 COMPONENTS Interpreter)
  add_test(NAME unit_settings
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/check-units
                   ${CMAKE_SOURCE_DIR}/packaging)
  set_tests_properties(unit_settings PROPERTIES TIMEOUT 120)
  # The hand-out of the trigger files to every instance, on a scratch root.
  add_test(NAME hand_out_triggers
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/check-hand-out-triggers
                   ${CMAKE_SOURCE_DIR}/packaging)
  set_tests_properties(hand_out_triggers PROPERTIES TIMEOUT 120)
  # The real rjlink with the units' identity (root without capabilities in a
  # user namespace): a stale lock of another user, then the whole relay, with
  # a trigger file of its own. It runs alone: its session is timed.
  add_test(NAME unit_sandbox
           COMMAND ${CMAKE_SOURCE_DIR}/packaging/check-unit-sandbox ${CMAKE_BINARY_DIR})
  set_tests_properties(unit_sandbox PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 RUN_SERIAL TRUE)
endif()
