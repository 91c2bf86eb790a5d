# Starts the real talvex binary (offscreen, in a scratch session whose start-up page never
# hands over to the home screen: no core is ended, no system proxy touched).
if(TARGET talvex)
  target_compile_definitions(client_test_app_single_instance PRIVATE TALVEX_CLIENT_BINARY="$<TARGET_FILE:talvex>")
  add_dependencies(client_test_app_single_instance talvex)
else()
  set_tests_properties(client.test_app_single_instance PROPERTIES DISABLED TRUE)
endif()
