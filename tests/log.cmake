agent_test(log_test SOURCES log_test.cc LIBS log)
# ICU only here: the logger carries its own table, which this test holds against ICU.
agent_test(log_print_table_test SOURCES log_print_table_test.cc LIBS log ICU::uc)
