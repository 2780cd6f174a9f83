# Tests of this area are registered here with agent_test().
agent_test(session_test SOURCES session_test.cc LIBS session testsupport)
