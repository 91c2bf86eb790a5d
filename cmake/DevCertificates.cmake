# A development CA and a server certificate for 127.0.0.1 and localhost, made once
# per build folder. talvex-devbackend serves with the server certificate; dev builds of
# the client trust the CA (TALVEX_EXTRA_CA_FILE). Release builds never trust it.
set(TALVEX_DEV_CERT_DIR ${CMAKE_BINARY_DIR}/devca)
if(NOT EXISTS ${TALVEX_DEV_CERT_DIR}/server.pem)
  find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
  file(MAKE_DIRECTORY ${TALVEX_DEV_CERT_DIR})
  file(WRITE ${TALVEX_DEV_CERT_DIR}/server.ext
       "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
       "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
  set(_steps
      "req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=Talvex-Development-CA -keyout ca.key -out ca.pem"
      "req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr"
      "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile server.ext -out server.pem")
  foreach(_step IN LISTS _steps)
    separate_arguments(_args UNIX_COMMAND "${_step}")
    execute_process(COMMAND ${OPENSSL_EXECUTABLE} ${_args}
                    WORKING_DIRECTORY ${TALVEX_DEV_CERT_DIR}
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "openssl ${_step} failed")
    endif()
  endforeach()
  file(CHMOD ${TALVEX_DEV_CERT_DIR}/ca.key ${TALVEX_DEV_CERT_DIR}/server.key PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
