# orvane-invoke: the dispatcher's commands from the command line (and its test).
add_executable(orvane-invoke ${CMAKE_CURRENT_SOURCE_DIR}/orvane_invoke.cc)
target_link_libraries(orvane-invoke PRIVATE orvane_commands fmt::fmt)
orvane_test(orvane_invoke_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/orvane_invoke_test.cc LIBS orvane_core)
if(TARGET orvane_invoke_tests)
  target_compile_definitions(orvane_invoke_tests PRIVATE ORVANE_INVOKE_BIN="$<TARGET_FILE:orvane-invoke>")
  add_dependencies(orvane_invoke_tests orvane-invoke)
endif()
