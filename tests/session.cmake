# Tests of this area are registered here with agent_test().
agent_test(session_test SOURCES session_test.cc LIBS session proto testsupport)
# A stand-in shell that reports what it inherited.
add_executable(session_probe session_probe.cc)
add_dependencies(session_test session_probe)
target_compile_definitions(session_test PRIVATE SESSION_PROBE="$<TARGET_FILE:session_probe>")
