# The manual page against the program's own option help, configuration keys and variables.
agent_test(manpage_test SOURCES manpage_test.cc LIBS testsupport config)
# The Debian package's contents, hardening and maintainer scripts; skipped with the reason
# when scripts/package has not built the package into build/.
add_test(NAME package_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/run ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(package_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
# The copy of the source tree that scripts/package builds from, from this checkout and from a
# tree that is not a git checkout.
add_test(NAME package_copy_source_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/copy_source ${PROJECT_SOURCE_DIR})
# The x86_64 rpm's scriptlets against a stand-in for the service manager; skipped with the
# reason when scripts/package-rpm has not built the package into build/.
if(NOT AGENT_SANITIZE)
  add_test(NAME rpm_scriptlets_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/rpm_scriptlets ${PROJECT_SOURCE_DIR}/build)
  set_tests_properties(rpm_scriptlets_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
