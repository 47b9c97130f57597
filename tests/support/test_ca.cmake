# The test build's certificate authority and the stand-in's server certificate, made once per
# build folder with openssl: ${ORVANE_TEST_CA_DIR}/{ca.pem,ca.key,server.pem,server.key}.
# Only the test build trusts ca.pem (it joins the built-in roots there).
set(ORVANE_TEST_CA_DIR ${CMAKE_BINARY_DIR}/test-ca)
set(ORVANE_TEST_CA_NAMES
  localhost gateway.localhost *.gateway.localhost portal.localhost *.portal.localhost
  other.localhost *.other.localhost)
if(NOT EXISTS ${ORVANE_TEST_CA_DIR}/server.pem)
  find_program(OPENSSL_BIN openssl REQUIRED)
  set(dir ${ORVANE_TEST_CA_DIR}.tmp)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  set(sans "")
  foreach(n IN LISTS ORVANE_TEST_CA_NAMES)
    string(APPEND sans "DNS:${n},")
  endforeach()
  string(APPEND sans "IP:127.0.0.1")
  file(WRITE ${dir}/server.ext
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
    "subjectAltName=${sans}\nauthorityKeyIdentifier=keyid,issuer\n")
  set(ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  foreach(step
      "req;-x509;${ec};-days;3650;-subj;/CN=Orvane test CA;-keyout;ca.key;-out;ca.pem;-addext;basicConstraints=critical,CA:TRUE;-addext;keyUsage=critical,keyCertSign,cRLSign"
      "req;${ec};-subj;/CN=Orvane stand-in;-keyout;server.key;-out;server.csr"
      "x509;-req;-in;server.csr;-CA;ca.pem;-CAkey;ca.key;-CAcreateserial;-days;3650;-extfile;server.ext;-out;server.pem")
    execute_process(COMMAND ${OPENSSL_BIN} ${step} WORKING_DIRECTORY ${dir}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "making the test CA failed (openssl ${step}):\n${err}")
    endif()
  endforeach()
  file(CHMOD ${dir}/ca.key ${dir}/server.key PERMISSIONS OWNER_READ OWNER_WRITE)
  file(REMOVE_RECURSE ${ORVANE_TEST_CA_DIR})
  file(RENAME ${dir} ${ORVANE_TEST_CA_DIR})
endif()
