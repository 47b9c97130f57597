# lock_stall_bench: the real window's stalls and ends while another process holds the data
# folder's locks. Needs the real-window harness of the application's tests.
if(TARGET app_tests)
  pkg_check_modules(LOCK_BENCH_DEPS REQUIRED IMPORTED_TARGET x11 libcurl gio-2.0 gdk-pixbuf-2.0)
  add_executable(lock_stall_bench ${CMAKE_CURRENT_LIST_DIR}/lock_stall_bench.cc
                 ${CMAKE_SOURCE_DIR}/src/app/desktop_harness_test.cc)
  target_link_libraries(lock_stall_bench PRIVATE orvane_core orvane_test_support GTest::gtest PkgConfig::LOCK_BENCH_DEPS)
  target_compile_definitions(lock_stall_bench PRIVATE ORVANE_BINARY="$<TARGET_FILE:orvane>"
    ORVANE_INVOKE="$<TARGET_FILE:orvane-invoke>" ORVANE_LOCK_FIGURES="${CMAKE_CURRENT_LIST_DIR}/lock_figures.md")
  add_dependencies(lock_stall_bench orvane orvane-invoke)
endif()
