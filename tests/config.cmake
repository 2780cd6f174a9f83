# Tests of this area are registered here with agent_test().
agent_test(config_test
  SOURCES config_path_test.cc config_read_test.cc config_write_test.cc config_file_test.cc
  LIBS config testsupport)
