# config_bench: apply and restore of config.toml at 10 KiB, 100 KiB and 1 MiB.
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET orvane_codex)
  add_executable(config_bench ${CMAKE_CURRENT_LIST_DIR}/config_bench.cc)
  target_link_libraries(config_bench PRIVATE orvane_codex benchmark::benchmark)
endif()
