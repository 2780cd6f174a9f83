agent_test(log_test SOURCES log_test.cc LIBS log)
