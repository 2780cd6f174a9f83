# Tests of this area are registered here with agent_test().
