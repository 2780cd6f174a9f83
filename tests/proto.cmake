# Tests of this area are registered here with agent_test().
agent_test(proto_test SOURCES proto_test.cc LIBS proto)
