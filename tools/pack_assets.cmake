# The page-file packer and the library of packed page files (orvane_assets).
if(NOT TARGET PkgConfig::BROTLI)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)
endif()
add_executable(pack_assets ${CMAKE_CURRENT_LIST_DIR}/pack_assets.cc)
target_link_libraries(pack_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

set(ORVANE_UI_DIST ${CMAKE_SOURCE_DIR}/ui/dist)
if(NOT EXISTS ${ORVANE_UI_DIST}/index.html)
  message(WARNING "ui/dist is missing: the application cannot be built until the page files are (make ui)")
endif()
file(GLOB_RECURSE orvane_dist_files CONFIGURE_DEPENDS ${ORVANE_UI_DIST}/*)
set(ORVANE_PAGE_BRIDGE ${CMAKE_SOURCE_DIR}/src/shell/page_bridge.js)
set(orvane_assets_src ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cc)
add_custom_command(
  OUTPUT ${orvane_assets_src}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND pack_assets --dist ${ORVANE_UI_DIST} --out ${orvane_assets_src} --inline-script ${ORVANE_PAGE_BRIDGE}
  DEPENDS pack_assets ${orvane_dist_files} ${ORVANE_PAGE_BRIDGE}
  COMMENT "Packing the page files from ui/dist"
  VERBATIM)
add_library(orvane_assets STATIC ${orvane_assets_src})
