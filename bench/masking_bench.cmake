# masking_bench: how much ordinary text the dump's shape rule masks, and how fast it reads.
if(TARGET orvane_diagnostics)
  add_executable(masking_bench ${CMAKE_CURRENT_LIST_DIR}/masking_bench.cc)
  target_link_libraries(masking_bench PRIVATE orvane_diagnostics)
endif()
