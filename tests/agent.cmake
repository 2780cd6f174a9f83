# The scripted WebSocket gateway (over TLS too) that the agent's tests talk to. The only test
# code that compiles the WebSocket library.
add_library(testgateway STATIC support/test_gateway.cc)
target_include_directories(testgateway PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(testgateway PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)

# The gateway link and message dispatch in process, on an event loop of the test's own, with
# short timings: the connection URL, the dial, one connection's life, the dispatcher.
agent_test(agent_link_test SOURCES agent_link_test.cc LIBS agentcore testgateway testsupport)
# Connection supervision in process with short pauses: reconnect series, the API fallback,
# stops at every waiting point.
agent_test(agent_supervise_test SOURCES agent_supervise_test.cc
           LIBS agentcore testgateway httpserver testsupport)
# The real program's run command against the test gateway: handshake bytes, sessions with real
# shells, reconnects, signals, log lines.
agent_test(run_test SOURCES run_test.cc LIBS testgateway testsupport proto config)
# The sessions' outboxes as pure bookkeeping: bounds, cuts, turns, acknowledgement.
agent_test(outbox_test SOURCES outbox_test.cc LIBS agentcore keep)
# The real agent on a transport of the test's own that fails at a chosen write or never has
# anything acknowledged: what was not delivered goes again, what was never goes twice.
agent_test(agent_outbox_test SOURCES agent_outbox_test.cc LIBS agentcore keep testsupport)
# The store that keeps the outboxes and the input queues beyond the process: deaths at every
# point of its writes and of a real process's, a new process taking the memfd over, hostile
# images, memory after a burst, input kept for real terminals.
agent_test(keep_test SOURCES keep_test.cc LIBS keep agentcore session testsupport)
