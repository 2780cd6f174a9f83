# Tests of this area are registered here with agent_test().
agent_test(proto_test SOURCES proto_test.cc proto_base64_test.cc LIBS proto)
