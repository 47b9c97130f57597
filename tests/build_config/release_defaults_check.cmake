# Configures the sources with no options into WORK and checks that the application it would
# build does not accept --automation, has the company's own addresses built in and trusts no
# test CA.
#   cmake -DSOURCE=<src> -DWORK=<dir> -DGENERATOR=<gen> -P release_defaults_check.cmake
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR} -DORVANE_BUILD_TESTS=OFF
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring a default build failed:\n${out}\n${err}")
endif()
file(READ "${WORK}/CMakeCache.txt" cache)
if(NOT cache MATCHES "\nORVANE_TEST_BUILD:BOOL=OFF\n")
  message(FATAL_ERROR "a default build is a test build")
endif()
file(GLOB_RECURSE ninja_files "${WORK}/*.ninja")
foreach(f IN LISTS ninja_files)
  file(STRINGS "${f}" hits REGEX "ORVANE_AUTOMATION")
  if(hits)
    message(FATAL_ERROR "a default build compiles the application with --automation (${f}):\n${hits}")
  endif()
endforeach()
file(READ "${WORK}/generated/core/build_config.h" config)
foreach(want "DEFAULT_GATEWAY_BASE_URL = \"https://api.gateway.orvane.app\""
             "DEFAULT_PORTAL_BASE_URL = \"https://portal.orvane.app\""
             "TRUSTED_DOMAINS = {\"gateway.orvane.app\", \"portal.orvane.app\"}"
             "TEST_BUILD = false")
  string(FIND "${config}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "a default build lacks ${want}:\n${config}")
  endif()
endforeach()
if(EXISTS "${WORK}/test-ca")
  message(FATAL_ERROR "a default build made a test CA")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "a default build is a release build without --automation")
