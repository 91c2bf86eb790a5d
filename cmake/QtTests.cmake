# Every test_*.cpp in DIR becomes one Qt Test program PREFIX_<name> linked to the client
# library, run by ctest under the offscreen platform. A DIR/<name>.cmake file next to a
# test may add properties (resource locks for fixed ports, longer timeouts).
function(talvex_add_qt_tests dir prefix)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src} ${support})
    target_link_libraries(${target} PRIVATE talvex_client Qt6::Test)
    target_include_directories(${target} PRIVATE ${dir})
    target_compile_definitions(${target} PRIVATE
      TALVEX_BUILD_DIR="${CMAKE_BINARY_DIR}"
      TALVEX_ASSET_DIR="${CMAKE_BINARY_DIR}/assets"
      TALVEX_DEVBACKEND_BINARY="$<TARGET_FILE:talvex-devbackend>"
      TALVEX_DEVBACKEND_DATA="${PROJECT_SOURCE_DIR}/devbackend/data"
      TALVEX_DEV_CERT_DIR="${TALVEX_DEV_CERT_DIR}"
      TALVEXLABFW_BINARY="$<TARGET_FILE:talvexlabfw>")
    add_dependencies(${target} talvex-devbackend talvexlabfw)
    talvex_warnings(${target})
    add_test(NAME ${prefix}.${name} COMMAND ${target})
    set_tests_properties(${prefix}.${name} PROPERTIES LABELS ${prefix} TIMEOUT 300
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1")
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(extra IN LISTS extras)
    include(${extra})
  endforeach()
endfunction()
