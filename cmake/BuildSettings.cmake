# Values the client shares with the service. The release values are the defaults;
# the "dev" preset overrides the addresses so that everything points at the
# development backend on 127.0.0.1. Everything ends up in one generated header,
# talvex_build_settings.h (namespace talvex::build).

set(TALVEX_FIXED_BASE_URLS
    "https://api.talvex.net;https://api2.talvex.net;http://api.talvex.net;http://api2.talvex.net"
    CACHE STRING "The four fixed base URLs: two https, then two http")
set(TALVEX_DATE_HOST_PREFIX "cfg" CACHE STRING "Host prefix of the date-derived base URL")
set(TALVEX_DATE_HOST_SUFFIX ".talvex.net" CACHE STRING "Top-level suffix of the date-derived base URL")
set(TALVEX_NUMBERED_HOST_A "n%1.talvex-edge.net" CACHE STRING "Numbered host pattern A (%1 is the number)")
set(TALVEX_NUMBERED_HOST_B "m%1.talvex-edge.net" CACHE STRING "Numbered host pattern B (%1 is the number)")
set(TALVEX_APP_NAME "TlvxDesktopQtApp" CACHE STRING "X-APP-NAME: 16 ASCII letters of both cases")
set(TALVEX_SIGNATURE_OFFSET "8" CACHE STRING "Start of the 16-character window of the signature digest")
set(TALVEX_PROBE_URL "https://probe.talvex.net/generate_204" CACHE STRING "Connectivity probe address")
set(TALVEX_SUPPORT_EMAIL "support@talvex.net" CACHE STRING "Support address when the configuration names none")
set(TALVEX_TIMESTAMP_HOST "time.apple.com" CACHE STRING "The OS vendor's time-stamp host, last in the macOS bypass list")
set(TALVEX_PAYMENT_MARKER "tvPaySuccess" CACHE STRING "Text whose Base64 form the payment page puts on the clipboard")
set(TALVEX_BUILD_NUMBER "103" CACHE STRING "Build number sent as X-APP-VERSION")
set(TALVEX_VERSION_NAME "1.1.3" CACHE STRING "Version name")
option(TALVEX_TRUST_DEV_CA "Client trusts the development backend's CA (dev builds only)" OFF)
set(TALVEX_EXTRA_CA_FILE "")
if(TALVEX_TRUST_DEV_CA)
  set(TALVEX_EXTRA_CA_FILE ${TALVEX_DEV_CERT_DIR}/ca.pem)
endif()
set(TALVEX_DEV_BACKEND_HTTP_PORT "18080" CACHE STRING "Default HTTP port of talvex-devbackend")
set(TALVEX_DEV_BACKEND_HTTPS_PORT "18443" CACHE STRING "Default HTTPS port of talvex-devbackend")

string(LENGTH "${TALVEX_APP_NAME}" _app_name_length)
if(NOT _app_name_length EQUAL 16 OR NOT TALVEX_APP_NAME MATCHES "^[A-Za-z]+$")
  message(FATAL_ERROR "TALVEX_APP_NAME must be 16 ASCII letters")
endif()
list(LENGTH TALVEX_FIXED_BASE_URLS _fixed_count)
if(NOT _fixed_count EQUAL 4)
  message(FATAL_ERROR "TALVEX_FIXED_BASE_URLS must hold four URLs")
endif()
list(GET TALVEX_FIXED_BASE_URLS 0 TALVEX_FIXED_BASE_URL_0)
list(GET TALVEX_FIXED_BASE_URLS 1 TALVEX_FIXED_BASE_URL_1)
list(GET TALVEX_FIXED_BASE_URLS 2 TALVEX_FIXED_BASE_URL_2)
list(GET TALVEX_FIXED_BASE_URLS 3 TALVEX_FIXED_BASE_URL_3)

configure_file(${CMAKE_CURRENT_LIST_DIR}/talvex_build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/talvex_build_settings.h @ONLY)
add_library(talvex_build_settings INTERFACE)
target_include_directories(talvex_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
