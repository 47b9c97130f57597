# env_bench: the environment check over large and hard-linked files, and the fix of large start-up files.
if(TARGET orvane_tools)
  add_executable(env_bench ${CMAKE_CURRENT_LIST_DIR}/env_bench.cc)
  target_link_libraries(env_bench PRIVATE orvane_tools)
endif()
