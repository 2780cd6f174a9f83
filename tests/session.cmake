# Tests of this area are registered here with agent_test().
agent_test(session_test SOURCES session_test.cc LIBS session proto testsupport)
# A stand-in shell that reports what it inherited.
add_executable(session_probe session_probe.cc)
add_dependencies(session_test session_probe)
target_compile_definitions(session_test PRIVATE SESSION_PROBE="$<TARGET_FILE:session_probe>")
# The record handed from one program to the next in an upgrade in place, its memfd, and the
# programs' notes (the agent's and a copy built as another version).
agent_test(handover_test SOURCES handover_test.cc LIBS handover testsupport)
target_compile_definitions(handover_test PRIVATE AGENT_VERSION="${PROJECT_VERSION}"
                                                 AGENT_NEXT_BINARY="$<TARGET_FILE:agent_next>")
add_dependencies(handover_test agent_next)
