# Writes the root certificate list into a C++ source:
#   cmake -DIN=<pem> [-DEXTRA=<pem>] -DOUT=<cc> -P embed_ca_bundle.cmake
file(READ "${IN}" pem)
if(NOT pem MATCHES "BEGIN CERTIFICATE")
  message(FATAL_ERROR "${IN} holds no certificate")
endif()
if(EXTRA)
  file(READ "${EXTRA}" extra)
  if(NOT extra MATCHES "BEGIN CERTIFICATE")
    message(FATAL_ERROR "${EXTRA} holds no certificate")
  endif()
  string(APPEND pem "\n${extra}")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} at build time.\n"
  "#include \"http/ca_bundle.h\"\n"
  "namespace orvane::http {\n"
  "namespace { constexpr char BUNDLE[] = R\"orvane_pem(${pem})orvane_pem\"; }\n"
  "std::string_view mozilla_root_bundle() { return {BUNDLE, sizeof(BUNDLE) - 1}; }\n"
  "}  // namespace orvane::http\n")
file(RENAME "${OUT}.tmp" "${OUT}")
