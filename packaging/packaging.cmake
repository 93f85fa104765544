# Installation and the Debian package.
#
# `cmake --install` (component "service") puts the binary in <prefix>/bin and the systemd unit in
# <prefix>/lib/systemd/system, with ExecStart naming the binary under the prefix given at install
# time. The package adds what only a package may own (component "debian", left out of a plain
# install): the configuration directory /etc/pingbot, mode 0700, and the documentation.

include(GNUInstallDirs)

set(PINGBOT_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit goes, relative to the install prefix")

install(TARGETS pingbot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)

# The prefix is known only when installing (`cmake --install --prefix X`, or the package's /usr),
# so the unit is written then, and installed like any other file.
set(pingbot_unit_template "${CMAKE_CURRENT_LIST_DIR}/pingbot.service.in")
set(pingbot_unit "${CMAKE_BINARY_DIR}/packaging/pingbot.service")
install(CODE "
  set(PINGBOT_INSTALL_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pingbot\")
  configure_file(\"${pingbot_unit_template}\" \"${pingbot_unit}\" @ONLY)
" COMPONENT service)
install(FILES "${pingbot_unit}" DESTINATION ${PINGBOT_UNIT_DIR} COMPONENT service)

install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${CMAKE_CURRENT_LIST_DIR}/copyright"
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pingbot COMPONENT debian EXCLUDE_FROM_ALL)
# Holds .env with the token: root's alone.
install(DIRECTORY DESTINATION /etc/pingbot
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pingbot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Discord bot that answers ping with Pong!")
set(CPACK_PACKAGE_DESCRIPTION
  "A small, long-running Discord bot: it answers a message whose whole text is ping with Pong!\n\
and pong with Ping!. It runs as a hardened systemd service that reads its token from\n\
/etc/pingbot/.env.")
set(PINGBOT_PACKAGE_CONTACT "pingbot maintainers <maintainers@example.invalid>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${PINGBOT_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install runs with DESTDIR, so CMAKE_INSTALL_PREFIX is /usr while the unit is written: its
# ExecStart is /usr/bin/pingbot, and /etc/pingbot lands in the package's /etc.
set(CPACK_SET_DESTDIR ON)
# Both components, the one left out of a plain install included, in the one package.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};pingbot;service;/"
  "${CMAKE_BINARY_DIR};pingbot;debian;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # pingbot_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PINGBOT_PROJECT_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from the shared libraries, by dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/postinst"
  "${CMAKE_CURRENT_LIST_DIR}/prerm"
  "${CMAKE_CURRENT_LIST_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
