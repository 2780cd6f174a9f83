# The notifier of the service manager, in process.
agent_test(notify_test SOURCES notify_test.cc LIBS notify testsupport)
# The status line and the link's states that feed it, in process with short pauses.
agent_test(service_test SOURCES service_test.cc
           LIBS commands agentcore testgateway httpserver testsupport)
# The real program under a service manager: notifications, the watchdog, the shells'
# environment and descriptor limit.
agent_test(service_run_test SOURCES service_run_test.cc LIBS faultsupport)
target_compile_definitions(service_run_test PRIVATE AGENT_VERSION="${PROJECT_VERSION}")
