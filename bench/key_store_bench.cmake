# key_store_bench: the per-request key read (file and unprotect) and a state.json load.
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET orvane_core)
  add_executable(key_store_bench ${CMAKE_CURRENT_LIST_DIR}/key_store_bench.cc)
  target_link_libraries(key_store_bench PRIVATE orvane_core benchmark::benchmark)
endif()
