# installer_bench: one long output line of the installer, from 1 MiB to 32 MiB, through to its done event.
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET orvane_claude)
  add_executable(installer_bench ${CMAKE_CURRENT_LIST_DIR}/installer_bench.cc)
  target_link_libraries(installer_bench PRIVATE orvane_claude benchmark::benchmark)
endif()
