# Where the tests find the programs and data of this build; the programs are built first.
function(talvex_test_paths target scope)
  target_compile_definitions(${target} ${scope}
    TALVEX_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TALVEX_ASSET_DIR="${CMAKE_BINARY_DIR}/assets"
    TALVEX_DEVBACKEND_BINARY="$<TARGET_FILE:talvex-devbackend>"
    TALVEX_DEVBACKEND_DATA="${PROJECT_SOURCE_DIR}/devbackend/data"
    TALVEX_DEV_CERT_DIR="${TALVEX_DEV_CERT_DIR}"
    TALVEXLABFW_BINARY="$<TARGET_FILE:talvexlabfw>")
  add_dependencies(${target} talvex-devbackend talvexlabfw)
endfunction()

# Every test_*.cpp in DIR becomes one Qt Test program PREFIX_<name> linked to the client
# library (and to the libraries after LINK), run by ctest under the offscreen platform. A
# DIR/<name>.cmake file next to a test may add properties (resource locks for fixed ports,
# longer timeouts).
function(talvex_add_qt_tests dir prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LINK")
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp ${dir}/support/*.h)
  # Shared test helpers compile once into a library that every test program links.
  set(support_lib ${prefix}_test_support)
  if(support)
    add_library(${support_lib} STATIC ${support})
    target_link_libraries(${support_lib} PUBLIC talvex_client Qt6::Test)
    target_include_directories(${support_lib} PUBLIC ${dir})
    talvex_test_paths(${support_lib} PRIVATE)
    talvex_warnings(${support_lib})
  endif()
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
      # The sanitizers' settings for the test process alone: see the file.
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/qt_quick_sanitizer_defaults.cpp)
    endif()
    target_link_libraries(${target} PRIVATE talvex_client Qt6::Test ${arg_LINK})
    if(support)
      target_link_libraries(${target} PRIVATE ${support_lib})
    endif()
    target_include_directories(${target} PRIVATE ${dir})
    talvex_test_paths(${target} PRIVATE)
    talvex_warnings(${target})
    add_test(NAME ${prefix}.${name} COMMAND ${target})
    # The offscreen platform's one screen is a common desktop's (its default, 800 x 600, is
    # smaller than the window, which would then be scaled down to fit).
    set_tests_properties(${prefix}.${name} PROPERTIES LABELS ${prefix} TIMEOUT 300
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${PROJECT_SOURCE_DIR}/cmake/offscreen-desktop.json;QT_FORCE_STDERR_LOGGING=1")
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(extra IN LISTS extras)
    include(${extra})
  endforeach()
endfunction()

# A test that drives the real talvex binary in a private desktop session (a Python script in
# client/tests/blackbox, given the client, the development backend, its data file and its CA).
# It runs the backend or a relay on the client's fixed addresses and the core on its fixed
# ports, and the client ends every core of this user: one such test at a time, never beside
# another test.
function(talvex_add_window_test name script timeout)
  if(NOT TARGET talvex)
    return()
  endif()
  add_test(NAME ${name}
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/client/tests/blackbox/${script}
                   --talvex $<TARGET_FILE:talvex> --devbackend $<TARGET_FILE:talvex-devbackend>
                   --data ${PROJECT_SOURCE_DIR}/devbackend/data/service.yaml
                   --ca ${TALVEX_DEV_CERT_DIR}/ca.pem)
  set_tests_properties(${name} PROPERTIES
    LABELS client TIMEOUT ${timeout} RESOURCE_LOCK talvex_fixed_ports RUN_SERIAL TRUE)
endfunction()
