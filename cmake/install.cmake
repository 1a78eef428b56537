# Installation and the Debian package: the service, its systemd units, the
# example settings file and the guides. Included by the top-level
# CMakeLists.txt after the targets and the tests.
#
#   cmake --build build && (cd build && cpack -G DEB)   # rjlink_<version>_<arch>.deb

include(GNUInstallDirs)

set(RJLINK_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd units go, relative to the install prefix")

install(FILES ${CMAKE_SOURCE_DIR}/packaging/rjlink.service
              ${CMAKE_SOURCE_DIR}/packaging/rjlink@.service
        DESTINATION ${RJLINK_SYSTEMD_UNIT_DIR})
# rjlink reads terminal.cfg only from its working directory, so the example is
# documentation: the operator copies it into /var/lib/rjlink[/<name>].
install(FILES ${CMAKE_SOURCE_DIR}/packaging/terminal.cfg.example
              ${CMAKE_SOURCE_DIR}/docs/operator-guide.md
              ${CMAKE_SOURCE_DIR}/docs/protocol.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rjlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rjlink maintainers <rjlink@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "relay between an attendance terminal on a serial line and an attendance web application")
set(CPACK_PACKAGE_DESCRIPTION
    "rjlink runs beside one attendance terminal (a chip reader on a serial line) and relays\n\
between it and the attendance web application's script qzsync.php over HTTP: tables down\n\
to the terminal, events up to the server and their acknowledgment back.")
# The units name /usr/bin/rjlink.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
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
endif()
