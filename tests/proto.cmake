# Tests of this area are registered here with agent_test().
agent_test(proto_test SOURCES proto_test.cc LIBS proto)
agent_test(message_table_test SOURCES message_table_test.cc LIBS proto)
