# orvane-invoke: the dispatcher's commands from the command line (and its test).
add_executable(orvane-invoke ${CMAKE_CURRENT_SOURCE_DIR}/orvane_invoke.cc)
target_link_libraries(orvane-invoke PRIVATE orvane_commands fmt::fmt)
# The exit test starts the tool 50 times, each under TLS load: minutes on a busy machine.
orvane_test(orvane_invoke_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/orvane_invoke_test.cc LIBS orvane_core TIMEOUT 900)
if(TARGET orvane_invoke_tests)
  target_compile_definitions(orvane_invoke_tests PRIVATE ORVANE_INVOKE_BIN="$<TARGET_FILE:orvane-invoke>")
  add_dependencies(orvane_invoke_tests orvane-invoke)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(orvane_invoke_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
  if(ORVANE_TEST_BUILD)
    # The gateway of the exit test serves the test CA's server certificate.
    target_compile_definitions(orvane_invoke_tests PRIVATE ORVANE_TEST_CA_DIR="${ORVANE_TEST_CA_DIR}")
  endif()
endif()

# The real Codex CLI and Claude Code switched on and off through orvane-invoke
# (tests/e2e; `make test` installs the tools from the lock file first).
if(ORVANE_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/switch_e2e.sh)
  add_test(NAME switch_real_tools
           COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/switch_e2e.sh $<TARGET_FILE:orvane-invoke>)
  set_tests_properties(switch_real_tools PROPERTIES TIMEOUT 900)
endif()

# The gateway commands through orvane-invoke against the stand-in on the test build's built-in
# addresses (their fixed ports live in a loopback-only network namespace of the test's own).
if(ORVANE_BUILD_TESTS AND ORVANE_TEST_BUILD)
  add_test(NAME gateway_commands_e2e
           COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/gateway_commands_e2e.sh $<TARGET_FILE:orvane-invoke> ${CMAKE_BINARY_DIR}/stand-in)
  set_tests_properties(gateway_commands_e2e PROPERTIES TIMEOUT 180)
endif()
