agent_test(cmd_test SOURCES cmd_test.cc LIBS testsupport config)
