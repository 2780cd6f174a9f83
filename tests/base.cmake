# The shared toolbox of internal/base.
agent_test(base_test SOURCES base_test.cc base64_test.cc LIBS base)
