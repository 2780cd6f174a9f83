# The development gateway: its hub in process and the program over loopback; and its page
# driven in Chromium with the real agent behind it.
# The tools are added after the tests, so on a first configure AGENT_TOOLS, ON by default, is
# not defined yet here.
if(NOT DEFINED AGENT_TOOLS OR AGENT_TOOLS)
  agent_test(devgw_test SOURCES devgw_test.cc LIBS testsupport devgw simdjson::simdjson)
  target_compile_definitions(devgw_test PRIVATE DEVGATEWAY_BINARY="$<TARGET_FILE:devgateway>")
  add_dependencies(devgw_test devgateway)

  # A browser under the sanitizers adds nothing but time: the plain build runs it.
  if(AGENT_SANITIZE STREQUAL "")
    add_test(NAME devgw_browser
             COMMAND ${PROJECT_SOURCE_DIR}/tests/browser/run ${CMAKE_BINARY_DIR}
                     $<TARGET_FILE:devgateway> $<TARGET_FILE:agent>)
    set_tests_properties(devgw_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 RUN_SERIAL TRUE)
  endif()

  # scripts/demo builds build/ and runs from it, so its test belongs to that tree alone.
  if(AGENT_SANITIZE STREQUAL "" AND CMAKE_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build")
    agent_test(demo_test SOURCES demo_test.cc LIBS base testsupport COST 30)
    add_dependencies(demo_test devgateway)
  endif()
endif()
