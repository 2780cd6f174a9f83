# Installing for operators: `cmake --install` puts the agent in bin, its manual page agent(1) in
# share/man/man1 and the systemd template unit agent@.service in lib/systemd/system. The Debian
# package (debian/, built by scripts/package) installs the same with the prefix /usr.
include(GNUInstallDirs)

install(TARGETS agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/agent.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit names the program by its installed path, which is known only at install time
# (`cmake --install --prefix`), so it is written then.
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
