agent_test(cmd_test SOURCES cmd_test.cc LIBS testsupport config)
target_compile_definitions(cmd_test PRIVATE AGENT_VERSION="${PROJECT_VERSION}")
