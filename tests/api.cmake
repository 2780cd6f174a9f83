# The scripted HTTP server on loopback, shared by every test of an HTTP client of the agent.
add_library(httpserver STATIC support/http_server.cc)
target_include_directories(httpserver PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(httpserver PUBLIC base Threads::Threads)

find_package(ZLIB REQUIRED)

# The two control-plane exchanges, in process, against that server.
agent_test(api_test SOURCES api_test.cc LIBS controlplane httpserver ZLIB::ZLIB)
# The register option parser, as a pure function.
agent_test(flags_test SOURCES flags_test.cc LIBS commands)
# Registration: Register in process, and the real program's register command.
agent_test(register_test SOURCES register_test.cc LIBS controlplane httpserver testsupport config)
