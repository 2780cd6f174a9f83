# Installing for operators: `cmake --install` puts the agent in bin and the systemd template
# unit agent@.service in lib/systemd/system; CPack turns the same into a Debian package.
include(GNUInstallDirs)

install(TARGETS agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the program by its installed path, which is known only at install time
# (`cmake --install --prefix`, or the package's prefix under CPack), so it is written then.
install(CODE "set(AGENT_UNIT_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/agent@.service.in\")
              set(AGENT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  set(AGENT_PATH "${CMAKE_INSTALL_PREFIX}/${AGENT_BINDIR}/agent")
  set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/agent@.service")
  message(STATUS "Installing: ${unit}")
  configure_file("${AGENT_UNIT_TEMPLATE}" "${unit}" @ONLY)
  file(CHMOD "${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "agent maintainers <agent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linux host agent for remote terminal access")
set(CPACK_PACKAGE_DESCRIPTION
    "Registers the host with a control-plane API once, then holds a WebSocket connection to a gateway and serves terminal sessions on pseudo-terminals over it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened at run time rather than linked, so the library scan cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.87.0)")
include(CPack)
