# The notifier of the service manager, in process.
agent_test(notify_test SOURCES notify_test.cc LIBS notify testsupport)
# The status line and the link's states that feed it, in process with short pauses.
agent_test(service_test SOURCES service_test.cc
           LIBS commands agentcore testgateway httpserver testsupport)
# The real program under a service manager: notifications, the watchdog, the shells'
# environment and descriptor limit.
agent_test(service_run_test SOURCES service_run_test.cc LIBS faultsupport)
target_compile_definitions(service_run_test PRIVATE AGENT_VERSION="${PROJECT_VERSION}")
# The real program under its real unit and the machine's own systemd, booted as PID 1 of
# namespaces of the test's own (support/systemd-container, as root; skipped otherwise): the
# agent's death by a crash, a kill or the watchdog, a reload and a stop, with sessions open.
add_library(servicesupport STATIC support/service_container.cc)
target_link_libraries(servicesupport PUBLIC faultsupport)
target_compile_definitions(
  servicesupport PRIVATE AGENT_BINARY="$<TARGET_FILE:agent>"
                         CONTAINER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/support/systemd-container"
                         AGENT_UNIT_TEMPLATE="${PROJECT_SOURCE_DIR}/packaging/agent@.service.in")
agent_test(service_crash_test SOURCES service_crash_test.cc LIBS servicesupport COST 5)
