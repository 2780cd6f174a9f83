# Fault and security tests of the real program end to end: a gateway on raw sockets that commits
# frame-level faults, the scripted HTTP server as the API, and the agent run from a temporary home.
add_library(faultsupport STATIC support/raw_gateway.cc support/running_agent.cc
                                support/tls_front.cc support/flood.cc)
target_include_directories(faultsupport PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(faultsupport PUBLIC testsupport proto config log OpenSSL::SSL OpenSSL::Crypto
                                          Threads::Threads)
target_compile_definitions(faultsupport PRIVATE AGENT_BINARY="$<TARGET_FILE:agent>")

# Faults of the gateway, the network, the API and the disk, and a long run of sessions.
# AGENT_SOAK_SECONDS sets how long the sessions are opened and closed (10 by default).
agent_test(fault_test
  SOURCES fault_link_test.cc fault_backpressure_test.cc fault_dial_test.cc fault_config_test.cc
          fault_soak_test.cc fault_slowterm_test.cc fault_outage_test.cc fault_message_test.cc
  LIBS faultsupport httpserver COST 15)
# A path to the gateway that drops every packet, in a network namespace of the test's own: the
# longest test of all (the agent's own dead-path times, about 80 s), so it starts first.
agent_test(deadpath_test SOURCES fault_deadpath_test.cc LIBS faultsupport httpserver COST 80)
# A slow link (a token bucket on the loopback of a namespace of the test's own), a reset and a
# dead path while sessions print faster than it carries: every line arrives, in order.
agent_test(slowlink_test SOURCES fault_slowlink_test.cc LIBS faultsupport httpserver COST 75)
# What an operator relies on: the token kept out of every line, file modes, TLS verification,
# no proxy for the gateway, nothing but a terminal in a shell's descriptors.
agent_test(security_test
  SOURCES security_token_test.cc security_tls_test.cc security_shell_test.cc
          security_memory_test.cc
  LIBS faultsupport httpserver)
# Upgrading in place with the real program and a second copy built as another version, and
# successors with the right note that exit with status 1 or crash at start.
foreach(kind exits crashes)
  add_executable(successor_${kind} support/failing_successor.cc
                                   ${PROJECT_SOURCE_DIR}/cmd/agent/version.cc)
  target_compile_definitions(successor_${kind} PRIVATE AGENT_VERSION="${PROJECT_VERSION}+${kind}")
  target_link_libraries(successor_${kind} PRIVATE handover)
endforeach()
target_compile_definitions(successor_crashes PRIVATE FAIL_BY_CRASH)
agent_test(upgrade_test SOURCES upgrade_test.cc upgrade_close_test.cc LIBS faultsupport COST 10)
target_compile_definitions(upgrade_test PRIVATE AGENT_VERSION="${PROJECT_VERSION}"
                                                AGENT_NEXT_BINARY="$<TARGET_FILE:agent_next>"
                                                SUCCESSOR_EXITS="$<TARGET_FILE:successor_exits>"
                                                SUCCESSOR_CRASHES="$<TARGET_FILE:successor_crashes>")
add_dependencies(upgrade_test successor_exits successor_crashes)
add_dependencies(upgrade_test agent_next)
# The agent's own death against a stand-in service manager and its descriptor store.
agent_test(agent_death_test SOURCES agent_death_test.cc LIBS faultsupport handover COST 5)
