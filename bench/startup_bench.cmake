# Start-up time and memory of the built application (run by `make bench`, not by the tests).
if(TARGET orvane_app OR EXISTS ${CMAKE_SOURCE_DIR}/src/app/CMakeLists.txt)
  find_package(CURL REQUIRED)
  add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cc)
  target_link_libraries(startup_bench PRIVATE CURL::libcurl nlohmann_json::nlohmann_json)
  target_compile_definitions(startup_bench PRIVATE ORVANE_BINARY="$<TARGET_FILE:orvane>")
  add_dependencies(startup_bench orvane)
endif()
