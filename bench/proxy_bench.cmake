# proxy_bench: the loopback proxy against direct requests and nginx as a reverse proxy.
if(TARGET orvane_proxy AND TARGET orvane_test_support)
  add_executable(proxy_bench ${CMAKE_CURRENT_LIST_DIR}/proxy_bench.cc)
  target_link_libraries(proxy_bench PRIVATE orvane_proxy orvane_test_support)
  target_compile_definitions(proxy_bench PRIVATE
    NGINX_CONF_TEMPLATE="${CMAKE_CURRENT_LIST_DIR}/proxy_bench_nginx.conf")
endif()
